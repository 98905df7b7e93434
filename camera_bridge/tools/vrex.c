/* vrex: drives the cameras through the bridge's C interface alone.
 *
 *   vrex version
 *   vrex list
 *   vrex capture <device> <file>          one frame, written as PGM (grey) or PPM (colour)
 *   vrex record <device> <seconds> <file>  an MP4 recording, then the camera's info document
 *   vrex luma <width> <height> <frames> <file>
 *   vrex info <device>
 *
 * Exit codes: 0 success, 1 a bridge call failed (its last error goes to standard error), 2 usage.
 * Standard output carries the results alone; whatever the libraries log goes to standard error. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "VrexCameraBridge.h"

enum { kTextBufferSize = 1 << 20, kFrameBufferSize = 64 << 20, kErrorBufferSize = 4096 };

/* Where the results go: the standard output the tool was started with. */
static FILE* results;

/* The camera libraries under the bridge log to standard output. The tool keeps the standard output
 * it was given for its results and points the process's standard output at standard error, so what
 * the libraries write lands there and `vrex list | jq` reads the list alone. Without a standard
 * output or error to move, both stay as they are. */
static void keep_standard_output_for_results(void) {
    results = stdout;
    const int given = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (given < 0) return;
    FILE* stream = fdopen(given, "w");
    if (stream == NULL) {
        close(given);
        return;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fclose(stream);
        return;
    }
    results = stream;
}

static int usage(void) {
    fputs("usage: vrex version\n"
          "       vrex list\n"
          "       vrex capture <device> <file>\n"
          "       vrex record <device> <seconds> <file>\n"
          "       vrex luma <width> <height> <frames> <file>\n"
          "       vrex info <device>\n",
          stderr);
    return 2;
}

/* Reports a failed call with the calling thread's last error. */
static int fail(const char* call, int32_t code) {
    char json[kErrorBufferSize];
    if (vrex_get_last_error_json(json, (int32_t)sizeof json) != 0) strcpy(json, "{}");
    fprintf(stderr, "vrex: %s failed (%d): %s\n", call, (int)code, json);
    return 1;
}

static int parse_int(const char* text, long min, long max, long* out) {
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return 0;
    *out = value;
    return 1;
}

static int parse_seconds(const char* text, double* out) {
    char* end = NULL;
    errno = 0;
    const double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0 && value <= 86400.0)) return 0;
    *out = value;
    return 1;
}

static void sleep_seconds(double seconds) {
    struct timespec wait;
    wait.tv_sec = (time_t)seconds;
    wait.tv_nsec = (long)((seconds - (double)wait.tv_sec) * 1e9);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

static int print_text(const char* call, int32_t (*get)(char*, int32_t)) {
    char* text = malloc(kTextBufferSize);
    if (text == NULL) return fail("malloc", -1);
    const int32_t rc = get(text, kTextBufferSize);
    if (rc == 0) fprintf(results, "%s\n", text);
    free(text);
    return rc == 0 ? 0 : fail(call, rc);
}

/* The core creates cameras only from its last enumeration, so every camera command lists first. */
static int open_connected(const char* device_id, int32_t* handle) {
    char* text = malloc(kTextBufferSize);
    if (text == NULL) return fail("malloc", -1);
    int32_t rc = vrex_list_devices_json(text, kTextBufferSize);
    free(text);
    if (rc != 0) return fail("vrex_list_devices_json", rc);
    rc = vrex_open_camera(device_id, handle);
    if (rc != 0) return fail("vrex_open_camera", rc);
    rc = vrex_connect(*handle);
    if (rc != 0) {
        fail("vrex_connect", rc);
        vrex_close_camera(*handle);
        return 1;
    }
    return 0;
}

static int print_info(int32_t handle, const char* device_id) {
    double exposure = 0, fps = 0, gain = 0;
    int32_t width = 0, height = 0;
    if (vrex_get_resolution(handle, &width, &height) != 0) width = height = 0;
    if (vrex_get_fps(handle, &fps) != 0) fps = 0;
    if (vrex_get_exposure(handle, &exposure) != 0) exposure = 0;
    if (vrex_get_gain(handle, &gain) != 0) gain = 0;
    char* recording = malloc(kTextBufferSize);
    if (recording == NULL) return fail("malloc", -1);
    const int32_t rc = vrex_get_recording_info_json(handle, recording, kTextBufferSize);
    if (rc != 0) {
        free(recording);
        return fail("vrex_get_recording_info_json", rc);
    }
    fprintf(results, "device=%s width=%d height=%d fps=%g exposure_ms=%g gain=%g\n", device_id, (int)width, (int)height,
            fps, exposure, gain);
    fprintf(results, "%s\n", recording);
    free(recording);
    return 0;
}

/* An output file, opened before the camera is: what cannot take a frame is refused before one is
 * taken. */
typedef struct {
    const char* path;
    int fd;
    int created; /* by the tool: removed again when no frame comes */
} Output;

/* Says that what stands at the output is no file to write a frame into. */
static void refuse_output(const char* path, const struct stat* info) {
    if (S_ISLNK(info->st_mode)) {
        fprintf(stderr, "vrex: Output is a link: %s\n", path);
    } else {
        fprintf(stderr, "vrex: Output is not a regular file: %s\n", path);
    }
}

/* The output opened as the bridge opens a recording's: without following a link at the path and
 * without waiting (a FIFO would hold the tool for good), and kept only when it is a regular file.
 * Anything else (a FIFO, a folder, a link, a device) is refused and left as it was, and what stands
 * there is not opened at all. A file that was there is emptied only once the frame is written. */
static int open_output(const char* path, Output* out) {
    struct stat info;
    out->path = path;
    out->fd = -1;
    out->created = 0;
    if (lstat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        refuse_output(path, &info);
        return 0;
    }
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        out->created = 1;
    } else if (errno == EEXIST) {
        fd = open(path, flags);
    }
    if (fd < 0) {
        const int error = errno;
        if (lstat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
            refuse_output(path, &info);
        } else {
            fprintf(stderr, "vrex: cannot write %s: %s\n", path, strerror(error));
        }
        return 0;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        fprintf(stderr, "vrex: Output is not a regular file: %s\n", path);
        close(fd);
        return 0;
    }
    out->fd = fd;
    return 1;
}

/* The output given up without a frame: one the tool made is removed, one that was there is kept. */
static void abandon_output(Output* out) {
    close(out->fd);
    if (out->created) unlink(out->path);
}

static int write_frame_file(Output* output, const unsigned char* data, const FrameInfo* info) {
    const char* path = output->path;
    FILE* out = NULL;
    if (ftruncate(output->fd, 0) == 0 && fcntl(output->fd, F_SETFL, fcntl(output->fd, F_GETFL) & ~O_NONBLOCK) == 0) {
        out = fdopen(output->fd, "wb");
    }
    if (out == NULL) {
        fprintf(stderr, "vrex: cannot write %s: %s\n", path, strerror(errno));
        close(output->fd);
        return 1;
    }
    const int grey = info->channels == 1;
    fprintf(out, "%s\n%d %d\n255\n", grey ? "P5" : "P6", (int)info->width, (int)info->height);
    int ok = 1;
    for (int32_t y = 0; y < info->height && ok; ++y) {
        const unsigned char* row = data + (size_t)y * (size_t)info->stride;
        if (grey) {
            ok = fwrite(row, 1, (size_t)info->width, out) == (size_t)info->width;
            continue;
        }
        for (int32_t x = 0; x < info->width && ok; ++x) {
            const unsigned char* bgr = row + (size_t)x * (size_t)info->channels;
            const unsigned char rgb[3] = {bgr[2], bgr[1], bgr[0]};
            ok = fwrite(rgb, 1, 3, out) == 3;
        }
    }
    if (fclose(out) != 0) ok = 0;
    if (!ok) fprintf(stderr, "vrex: writing %s failed\n", path);
    return ok ? 0 : 1;
}

static int command_capture(const char* device_id, const char* path) {
    Output output;
    if (!open_output(path, &output)) return 1;
    int32_t handle = 0;
    if (open_connected(device_id, &handle) != 0) {
        abandon_output(&output);
        return 1;
    }
    unsigned char* buffer = malloc(kFrameBufferSize);
    int status = 1;
    int written = 0;
    if (buffer == NULL) {
        fail("malloc", -1);
    } else {
        FrameInfo info;
        memset(&info, 0, sizeof info);
        const int32_t rc = vrex_capture_frame(handle, buffer, kFrameBufferSize, &info);
        if (rc != 0) {
            fail("vrex_capture_frame", rc);
        } else if (info.channels != 1 && info.channels != 3 && info.channels != 4) {
            fprintf(stderr, "vrex: unexpected channel count %d\n", (int)info.channels);
        } else {
            fprintf(results, "width=%d height=%d channels=%d stride=%d timestamp=%lld data_size=%d\n", (int)info.width,
                    (int)info.height, (int)info.channels, (int)info.stride, (long long)info.timestamp,
                    (int)info.data_size);
            status = write_frame_file(&output, buffer, &info);
            written = 1;
        }
    }
    if (!written) abandon_output(&output);
    free(buffer);
    vrex_close_camera(handle);
    return status;
}

static int command_record(const char* device_id, double seconds, const char* path) {
    int32_t handle = 0;
    if (open_connected(device_id, &handle) != 0) return 1;
    SimpleRecordingParams params;
    memset(&params, 0, sizeof params);
    params.file_path = path;
    params.channels = 3;
    int32_t rc = vrex_start_recording_simple(handle, &params);
    int status = 1;
    if (rc != 0) {
        fail("vrex_start_recording_simple", rc);
    } else {
        sleep_seconds(seconds);
        rc = vrex_stop_recording(handle);
        status = rc == 0 ? print_info(handle, device_id) : fail("vrex_stop_recording", rc);
    }
    vrex_close_camera(handle);
    return status;
}

static int command_info(const char* device_id) {
    int32_t handle = 0;
    if (open_connected(device_id, &handle) != 0) return 1;
    const int status = print_info(handle, device_id);
    vrex_close_camera(handle);
    return status;
}

/* Synthetic grey frames with the program's encoder settings: a diagonal ramp that moves by one
 * step per frame, so every frame differs from the last. */
static int command_luma(long width, long height, long frames, const char* path) {
    /* Each product is checked on its own: the three together can wrap even 64 bits. */
    const long long frame_size = (long long)width * height;
    if (frame_size > INT32_MAX || frame_size * frames > INT32_MAX) {
        fprintf(stderr, "vrex: %ld x %ld x %ld frames exceed the 2 GiB limit\n", width, height, frames);
        return 2;
    }
    const long long total = frame_size * frames;
    unsigned char* block = malloc((size_t)total);
    if (block == NULL) return fail("malloc", -1);
    for (long f = 0; f < frames; ++f) {
        unsigned char* frame = block + (size_t)f * (size_t)width * (size_t)height;
        for (long y = 0; y < height; ++y) {
            for (long x = 0; x < width; ++x) frame[y * width + x] = (unsigned char)((x + y + 4 * f) & 0xFF);
        }
    }
    LumaVideoParams params;
    memset(&params, 0, sizeof params);
    params.file_path = path;
    params.width = (int32_t)width;
    params.height = (int32_t)height;
    params.frame_count = (int32_t)frames;
    params.fps = 24.0;
    params.crf = 12;
    params.gop = 24;
    params.bf = 0;
    params.preset = "slow";
    params.pix_fmt = "yuv420p";
    params.profile = "main";
    const int32_t rc = vrex_encode_luma_frame_video(&params, block, (int32_t)total);
    free(block);
    return rc == 0 ? 0 : fail("vrex_encode_luma_frame_video", rc);
}

int main(int argc, char** argv) {
    keep_standard_output_for_results();
    if (argc < 2) return usage();
    const char* command = argv[1];
    if (strcmp(command, "version") == 0 && argc == 2) return print_text("vrex_get_version", vrex_get_version);
    if (strcmp(command, "list") == 0 && argc == 2) return print_text("vrex_list_devices_json", vrex_list_devices_json);
    if (strcmp(command, "capture") == 0 && argc == 4) return command_capture(argv[2], argv[3]);
    if (strcmp(command, "info") == 0 && argc == 3) return command_info(argv[2]);
    if (strcmp(command, "record") == 0 && argc == 5) {
        double seconds = 0;
        if (!parse_seconds(argv[3], &seconds)) return usage();
        return command_record(argv[2], seconds, argv[4]);
    }
    if (strcmp(command, "luma") == 0 && argc == 6) {
        long width = 0, height = 0, frames = 0;
        if (!parse_int(argv[2], 1, INT32_MAX, &width) || !parse_int(argv[3], 1, INT32_MAX, &height) ||
            !parse_int(argv[4], 1, INT32_MAX, &frames)) {
            return usage();
        }
        return command_luma(width, height, frames, argv[5]);
    }
    return usage();
}
