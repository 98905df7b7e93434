/* The machine-vision camera SDK as the industrial camera plug-in uses it: the MV_CC_ operations,
 * their records and result codes. Our libMvCameraControl.so implements them over simulated cameras
 * (see MvsSimulator.h). Plain C so that any caller can bind it; every operation returns MVS_OK (0)
 * on success or one of the MVS_E_ codes below.
 *
 * Thread safety: every operation may be called from any thread; a handle may be used from several
 * threads at once. MV_CC_GetImageBuffer blocks its caller only, never the other operations. */
#ifndef VREX_MVS_MVSAPI_H
#define VREX_MVS_MVSAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MVS_API __attribute__((visibility("default")))

/* Result codes. */
#define MVS_OK 0
#define MVS_E_UNKNOWN 0x80000000u          /* the device failed in an unexplained way (lost) */
#define MVS_E_HANDLE 0x80000001u           /* null or unknown handle */
#define MVS_E_NOT_SUPPORTED 0x80000002u    /* no such node, value or pixel format */
#define MVS_E_DEVICE_GONE 0x80000003u      /* the handle's camera was unplugged */
#define MVS_E_PARAMETER 0x80000004u        /* bad argument, value out of range or off the step */
#define MVS_E_ACCESS_DENIED 0x80000005u    /* opened elsewhere, or the node is locked right now */
#define MVS_E_FAILED 0x80000006u           /* the operation failed; the camera is still there */
#define MVS_E_NO_DATA 0x80000007u          /* no frame within the time-out */
#define MVS_E_RESOURCE_LOST 0x80000008u    /* the camera's resources vanished (lost) */
#define MVS_E_CALL_ORDER 0x80000009u       /* not open, already grabbing, not grabbing */
#define MVS_E_BUFFER_SMALL 0x8000000Au     /* a caller buffer is too small */
#define MVS_E_NO_DEVICE 0x8000000Bu        /* the camera is not attached */
#define MVS_E_LINK_DOWN 0x80000107u        /* control channel down (lost) */
#define MVS_E_USB_READ 0x80000204u         /* USB transfer failures (lost) */
#define MVS_E_USB_WRITE 0x80000205u
#define MVS_E_USB_DEVICE 0x80000206u

/* Transport types of a device-info record; also the bits of the enumeration mask. */
#define MVS_TRANSPORT_GIGE 0x1u
#define MVS_TRANSPORT_USB 0x4u
#define MVS_TRANSPORT_CAMERALINK 0x8u

/* Access mode of MV_CC_OpenDevice. */
#define MVS_ACCESS_EXCLUSIVE 1u

/* Pixel types as frames report them (GenICam pixel-format codes). */
#define MVS_PIXEL_MONO8 0x01080001u
#define MVS_PIXEL_BAYER_RG8 0x01080009u
#define MVS_PIXEL_RGB8 0x02180014u
#define MVS_PIXEL_BGR8 0x02180015u
#define MVS_PIXEL_RGBA8 0x02200016u
#define MVS_PIXEL_BGRA8 0x02200017u

#define MVS_TEXT_SIZE 64
#define MVS_MAX_DEVICES 256
#define MVS_MAX_ENUM_ENTRIES 64

typedef struct {
    char serial[MVS_TEXT_SIZE];
    char model[MVS_TEXT_SIZE];
    uint32_t ip_address;
} MvsGigEPart;

typedef struct {
    char serial[MVS_TEXT_SIZE];
    char model[MVS_TEXT_SIZE];
} MvsUsb3Part;

typedef struct {
    char serial[MVS_TEXT_SIZE];
    char model[MVS_TEXT_SIZE];
} MvsCameraLinkPart;

/* One discovered camera. Callers may copy it by value and hand the copy back to
 * MV_CC_CreateHandle later; sim_key names the camera inside the SDK. */
typedef struct {
    uint32_t transport_type;
    MvsGigEPart gige;
    MvsUsb3Part usb3;
    MvsCameraLinkPart camera_link;
    char sim_key[MVS_TEXT_SIZE];
} MV_CC_DEVICE_INFO;

typedef struct {
    uint32_t count;
    MV_CC_DEVICE_INFO* devices[MVS_MAX_DEVICES];
} MvsDeviceList;

typedef struct {
    int64_t current;
    int64_t min;
    int64_t max;
    int64_t increment;
} MvsIntValue;

typedef struct {
    float current;
    float max;
    float min;
} MvsFloatValue;

typedef struct {
    uint32_t current;
    uint32_t supported_count;
    uint32_t supported[MVS_MAX_ENUM_ENTRIES];
} MvsEnumValue;

typedef struct {
    char current[256];
    int64_t max_length;
} MvsStringValue;

typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_type;
    uint32_t frame_length; /* bytes in buffer */
    uint64_t frame_number;
    uint64_t device_timestamp_us;
} MvsFrameInfo;

/* Filled by MV_CC_GetImageBuffer; the same record goes back to MV_CC_FreeImageBuffer. */
typedef struct {
    unsigned char* buffer;
    MvsFrameInfo info;
    void* ticket; /* the SDK's own; leave untouched */
} MvsFrameOut;

typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t source_pixel_type;
    const unsigned char* source_data;
    uint32_t source_length;
    uint32_t target_pixel_type;
    unsigned char* target_buffer;
    uint32_t target_buffer_size;
    uint32_t target_length; /* out: bytes written */
} MvsConvertParam;

MVS_API int MV_CC_EnumDevices(uint32_t transport_mask, MvsDeviceList* list);
MVS_API int MV_CC_CreateHandle(void** handle, const MV_CC_DEVICE_INFO* info);
MVS_API int MV_CC_DestroyHandle(void* handle);
MVS_API int MV_CC_OpenDevice(void* handle, uint32_t access_mode, uint16_t switchover_key);
MVS_API int MV_CC_CloseDevice(void* handle);
/* Returns 1 while the handle's camera is open and reachable, else 0. */
MVS_API int MV_CC_IsDeviceConnected(void* handle);

MVS_API int MV_CC_SetGrabStrategy(void* handle, int strategy);
/* Returns the best GigE packet size (above 0), or 0 or a negative value when there is none. */
MVS_API int MV_CC_GetOptimalPacketSize(void* handle);
MVS_API int MV_GIGE_SetGevSCPSPacketSize(void* handle, uint32_t packet_size);
MVS_API int MV_CC_SetImageNodeNum(void* handle, uint32_t buffer_count);
MVS_API int MV_CC_StartGrabbing(void* handle);
MVS_API int MV_CC_StopGrabbing(void* handle);
MVS_API int MV_CC_GetImageBuffer(void* handle, MvsFrameOut* frame, uint32_t timeout_ms);
MVS_API int MV_CC_FreeImageBuffer(void* handle, MvsFrameOut* frame);
MVS_API int MV_CC_ConvertPixelType(void* handle, MvsConvertParam* param);

MVS_API int MV_CC_GetIntValue(void* handle, const char* node, MvsIntValue* value);
MVS_API int MV_CC_SetIntValue(void* handle, const char* node, int64_t value);
MVS_API int MV_CC_GetFloatValue(void* handle, const char* node, MvsFloatValue* value);
MVS_API int MV_CC_SetFloatValue(void* handle, const char* node, float value);
MVS_API int MV_CC_GetEnumValue(void* handle, const char* node, MvsEnumValue* value);
MVS_API int MV_CC_SetEnumValue(void* handle, const char* node, uint32_t value);
MVS_API int MV_CC_SetEnumValueByString(void* handle, const char* node, const char* value);
MVS_API int MV_CC_SetBoolValue(void* handle, const char* node, int value);
MVS_API int MV_CC_GetStringValue(void* handle, const char* node, MvsStringValue* value);
MVS_API int MV_CC_InvalidateNodes(void* handle);

#ifdef __cplusplus
}
#endif

#endif
