/* Steering of the simulated cameras behind libMvCameraControl.so.
 *
 * Cameras come from a scenario: a JSON file named by the environment variable VREX_MVS_SCENARIO,
 * read on the first SDK call (no variable: no cameras). When VREX_MVS_CONTROL names a path, the SDK
 * creates a FIFO there (unless one exists) and applies every line written to it, so cameras can come
 * and go while a program runs:
 *
 *     echo "unplug SN1" > "$VREX_MVS_CONTROL"
 *
 * Commands (one per line; <cam> is a camera's name, which defaults to its serial; codes may be
 * decimal or 0x hexadecimal):
 *     unplug <cam> [code]          camera gone; its handles are dead for good; a waiting
 *                                  MV_CC_GetImageBuffer returns code (default MVS_E_DEVICE_GONE)
 *     replug <cam>                 camera back with power-on defaults
 *     stall <cam> / unstall <cam>  stop / resume frame delivery
 *     fail <cam|*> <op>[:<node>] <n> [code]
 *                                  the next n calls of op (on that node) fail with code
 *                                  (default MVS_E_FAILED); '*' matches calls made without a camera
 *     unplug-on <cam> <op>[:<node>] <k> [code]
 *                                  the k-th next call of op unplugs the camera and fails with code
 *                                  (default MVS_E_DEVICE_GONE)
 *     scene <cam> <level>          scene brightness (grey level at 1 ms exposure and 0 dB gain)
 *     clear-log <cam>              empty the camera's write log
 *     dump <path>                  write the whole state as JSON to path (atomically)
 *     load <path>                  replace every camera with the scenario in path
 *
 * The same commands can be given in process through VrexMvsSim_Command. */
#ifndef VREX_MVS_MVSSIMULATOR_H
#define VREX_MVS_MVSSIMULATOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Applies one command line; returns 0, or -1 with a reason in error (when error is not null). */
__attribute__((visibility("default"))) int VrexMvsSim_Command(const char* line, char* error, size_t error_size);

/* Replaces every camera with the scenario given as JSON text; returns 0, or -1 with a reason. */
__attribute__((visibility("default"))) int VrexMvsSim_LoadScenarioText(const char* json, char* error,
                                                                      size_t error_size);

/* Writes the simulator's state as JSON into buffer; returns the length of the full text (which may
 * exceed buffer_size - 1, in which case the text is cut), or -1 without a buffer. */
__attribute__((visibility("default"))) int VrexMvsSim_DumpState(char* buffer, size_t buffer_size);

#ifdef __cplusplus
}
#endif

#endif
