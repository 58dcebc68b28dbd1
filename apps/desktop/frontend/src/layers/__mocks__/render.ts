// The test page has no 2D canvas: what the editor draws is a stand-in.
export const renderText = () => "data:image/png;base64,VEVYVA==";
export const flatten = async () => "data:image/png;base64,RkxBVA==";
export const layerJpeg = async () => "SlBFRw==";
export const layerPng = async () => "UE5HIQ==";
export const loadImage = async () => ({ naturalWidth: 40, naturalHeight: 30 });
export const rasters = async () => ({ layers: new Map(), composite: { width: 1, height: 1, data: new Uint8ClampedArray(4) } });
