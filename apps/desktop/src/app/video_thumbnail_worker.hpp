#pragma once
// The video thumbnail worker mode: argv[1] is the selector, then the input
// path, the output path and the maximum edge. Returns the process's exit
// status: the extractor's 0 or 1, or 2 for bad arguments. Prints nothing.

namespace lumenarch::app {

inline constexpr const char* kVideoThumbnailSelector = "--video-thumbnail-worker";

int video_thumbnail_worker(int argc, char** argv);

}  // namespace lumenarch::app
