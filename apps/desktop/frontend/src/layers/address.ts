// The address of the layer editor for one asset.
export const layersAddress = (assetId: string) => `#/layers?asset=${encodeURIComponent(assetId)}`;
