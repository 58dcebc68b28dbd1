#pragma once
// The video poster frame extractor, exported under its plain C name.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes one frame of `input` (the frame at 1 s, else the one at 0 s) as a
// JPEG of quality 85 to `output`, with the track's display rotation applied
// and scaled down to fit `max_px` x `max_px`. Returns 0 when a file was
// written, 1 otherwise; prints nothing.
int lumenarch_video_thumbnail(const char* input, const char* output, uint32_t max_px);

#ifdef __cplusplus
}
#endif
