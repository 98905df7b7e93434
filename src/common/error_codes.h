/*
 * Gives each failure a fixed text, grouped by the area before the dot, and holds no logic. Code
 * that reports a failure builds an AppError from one of these constants; to_envelope writes the
 * text as the "code" member behind kEnvelopePrefix, and is_error_code later compares that member
 * with a constant, whole and case-sensitive. The envelope carries the text and not the constant's
 * name, so changing a text changes what the page receives, while renaming a constant does not. As
 * inline constexpr arrays they can be included in many sources and still be one object each.
 */
#pragma once
// Every error code the program raises, each once. Code everywhere else names the constant; the
// page's catalogue of messages (web/i18n-errors.js) is held to this list by its drift test, which
// reads this file line by line: keep to comments, blank lines and one constant per line.

namespace zanthore::codes {

// A lock found poisoned.
inline constexpr char kInternalStatePoisoned[] = "internal.state_poisoned";

// The program folder, output paths and links the shell opens.
inline constexpr char kAppExeDirUnresolved[] = "app.exe_dir_unresolved";
// The array converts by itself to the string_view that is_error_code takes. AppError's constructor
// is explicit, so a bare constant does not turn into an error: write
// AppError(codes::kAppInvalidUrl).
inline constexpr char kAppInvalidUrl[] = "app.invalid_url";
// Comparing two of these arrays, or one with a char pointer, by == compares addresses and not
// characters. Compare through std::string_view, or through is_error_code for an envelope.
inline constexpr char kAppOpenUrlFailed[] = "app.open_url_failed";
// The name follows from the text: k, then the area and the words with capitals in place of the dot
// and underscores, so "app.output_path_empty" gives kAppOutputPathEmpty. Keeping to this lets a
// reader find the constant from a code seen in an envelope.
inline constexpr char kAppOutputPathEmpty[] = "app.output_path_empty";
// The code alone does not hold the offending value; whatever a message is to show beyond the code
// has to be added with with_param before to_envelope is called.
inline constexpr char kAppUnsupportedUrlScheme[] = "app.unsupported_url_scheme";

// Checking for, fetching and installing an update.
inline constexpr char kAppUpdateCaptureRunning[] = "app_update.capture_running";
// The area here is "app_update", not "app". A test for a whole area needs the dot: "app." leaves
// these codes out, while "app" would take in both groups.
inline constexpr char kAppUpdateCheckFailed[] = "app_update.check_failed";
inline constexpr char kAppUpdateConfigureAuthFailed[] = "app_update.configure_auth_failed";
inline constexpr char kAppUpdateConfigureEndpointFailed[] = "app_update.configure_endpoint_failed";
inline constexpr char kAppUpdateDownloadFailed[] = "app_update.download_failed";
inline constexpr char kAppUpdateInitializerFailed[] = "app_update.initializer_failed";
inline constexpr char kAppUpdateInstallBusy[] = "app_update.install_busy";
inline constexpr char kAppUpdateInstallFailed[] = "app_update.install_failed";
inline constexpr char kAppUpdateInstallIncomplete[] = "app_update.install_incomplete";
// Shares the beginning "app_update.install" with the busy, failed and incomplete codes above.
// Comparison is of the whole text, so none of the four stands for another, and a caller that
// treats them alike has to name each.
inline constexpr char kAppUpdateInstalling[] = "app_update.installing";
inline constexpr char kAppUpdateInvalidEndpoint[] = "app_update.invalid_endpoint";
inline constexpr char kAppUpdatePackageRefused[] = "app_update.package_refused";
inline constexpr char kAppUpdateRestartFailed[] = "app_update.restart_failed";
inline constexpr char kAppUpdateSignatureRefused[] = "app_update.signature_refused";
inline constexpr char kAppUpdateStationHeld[] = "app_update.station_held";

// Loading and calling the camera bridge.
inline constexpr char kBridgeCallFailed[] = "bridge.call_failed";
// The text of kBridgeCallFailed is the beginning of this one, yet is_error_code(text,
// kBridgeCallFailed) is false for it, since the lengths differ. A caller that wants either form
// tests for both.
inline constexpr char kBridgeCallFailedWithMessage[] = "bridge.call_failed_with_message";
inline constexpr char kBridgeFunctionUnavailable[] = "bridge.function_unavailable";
inline constexpr char kBridgeLibraryUnavailable[] = "bridge.library_unavailable";

// Cameras, their frames, images and archives.
inline constexpr char kCameraBusy[] = "camera.busy";
inline constexpr char kCameraConnectFailed[] = "camera.connect_failed";
inline constexpr char kCameraDeviceIdMissing[] = "camera.device_id_missing";
inline constexpr char kCameraDeviceUnavailable[] = "camera.device_unavailable";
// is_error_code looks at the top-level code alone. When an envelope with this code is itself a
// parameter of another error, the test for it fails on the outer text; parse_envelope gives the
// parameters, whose texts can then be tested in turn.
inline constexpr char kCameraDisconnected[] = "camera.disconnected";
inline constexpr char kCameraFpsDeriveFailed[] = "camera.fps_derive_failed";
// The same ending also exists under "auto_exposure" and "preview". The area is the part that tells
// them apart, so a search or a comparison must use the whole text.
inline constexpr char kCameraFrameBufferTooSmall[] = "camera.frame_buffer_too_small";
inline constexpr char kCameraFrameChannelProbeFailed[] = "camera.frame_channel_probe_failed";
inline constexpr char kCameraHandleMissing[] = "camera.handle_missing";
// Begins with the whole of "camera.handle_missing", so matching by prefix would merge the two,
// while whole comparison keeps a handle missing after recovery apart.
inline constexpr char kCameraHandleMissingAfterRecovery[] = "camera.handle_missing_after_recovery";
// The words stand in the other order in "capture.exposure_invalid"; a search for one spelling does
// not find the other.
inline constexpr char kCameraInvalidExposure[] = "camera.invalid_exposure";
inline constexpr char kCameraInvalidFps[] = "camera.invalid_fps";
inline constexpr char kCameraInvalidFrameLength[] = "camera.invalid_frame_length";
inline constexpr char kCameraInvalidFrameMeta[] = "camera.invalid_frame_meta";
inline constexpr char kCameraInvalidPreviewFrameLength[] = "camera.invalid_preview_frame_length";
inline constexpr char kCameraLeaseInactive[] = "camera.lease_inactive";
// An overflowing size and one that is too large are separate codes, here and for thumbnails below.
// A size computation that wraps gives a small number that a later limit check would accept, so
// overflow has to be found before the limit is compared.
inline constexpr char kCameraLumaRawBufferSizeOverflow[] = "camera.luma_raw_buffer_size_overflow";
inline constexpr char kCameraLumaRawBufferTooLarge[] = "camera.luma_raw_buffer_too_large";
inline constexpr char kCameraLumaRawInvalidDimensions[] = "camera.luma_raw_invalid_dimensions";
inline constexpr char kCameraManagerShuttingDown[] = "camera.manager_shutting_down";
inline constexpr char kCameraRawFrameChanged[] = "camera.raw_frame_changed";
inline constexpr char kCameraRawFrameReadFailed[] = "camera.raw_frame_read_failed";
// "pipeline.raw_frame_size_mismatch" has the same ending, as does its read failure beside
// "camera.raw_frame_read_failed"; the area tells which part of the program reported it.
inline constexpr char kCameraRawFrameSizeMismatch[] = "camera.raw_frame_size_mismatch";
inline constexpr char kCameraReserveFailed[] = "camera.reserve_failed";
inline constexpr char kCameraThumbnailInvalidSize[] = "camera.thumbnail_invalid_size";
inline constexpr char kCameraThumbnailLengthMismatch[] = "camera.thumbnail_length_mismatch";
inline constexpr char kCameraThumbnailSizeOverflow[] = "camera.thumbnail_size_overflow";
inline constexpr char kCameraThumbnailTooLarge[] = "camera.thumbnail_too_large";
// The auto exposure group has this ending too, but the preview's code is
// "preview.unsupported_channels", without "frame".
inline constexpr char kCameraUnsupportedFrameChannels[] = "camera.unsupported_frame_channels";
inline constexpr char kCameraZipEntryNameTooLong[] = "camera.zip_entry_name_too_long";
inline constexpr char kCameraZipEntryTooLarge[] = "camera.zip_entry_too_large";
inline constexpr char kCameraZipInputEmpty[] = "camera.zip_input_empty";

// The cloud service client. Its numbered failures (upload_client.h, direct_upload.h) reach the page
// as "upload." and the number.
inline constexpr char kUploadNetworkConnectFailed[] = "upload.network_connect_failed";
// The network codes share the "upload." area with the numbered ones but end in words, so the part
// after the dot cannot be taken for a number without checking.
inline constexpr char kUploadNetworkRequestFailed[] = "upload.network_request_failed";
inline constexpr char kUploadNetworkTimeout[] = "upload.network_timeout";
// The number stands twice on the line, in the name and in the text, and the compiler does not
// compare the two: a mistyped digit still builds, and the page then receives another failure's
// code.
inline constexpr char kUpload1001[] = "upload.1001";
inline constexpr char kUpload1002[] = "upload.1002";
inline constexpr char kUpload1003[] = "upload.1003";
inline constexpr char kUpload1004[] = "upload.1004";
inline constexpr char kUpload1005[] = "upload.1005";
// Numbering goes in blocks of a thousand and not in one run: 1005 is followed by 2001. A number
// between two blocks has no constant in this list.
inline constexpr char kUpload2001[] = "upload.2001";
inline constexpr char kUpload2002[] = "upload.2002";
inline constexpr char kUpload2003[] = "upload.2003";
inline constexpr char kUpload2004[] = "upload.2004";
inline constexpr char kUpload2005[] = "upload.2005";
inline constexpr char kUpload2006[] = "upload.2006";
inline constexpr char kUpload2007[] = "upload.2007";
inline constexpr char kUpload2008[] = "upload.2008";
inline constexpr char kUpload3001[] = "upload.3001";
inline constexpr char kUpload3002[] = "upload.3002";
inline constexpr char kUpload3003[] = "upload.3003";
inline constexpr char kUpload3004[] = "upload.3004";
inline constexpr char kUpload3005[] = "upload.3005";
inline constexpr char kUpload3006[] = "upload.3006";
// This block begins at 4002. A text made from the number 4001 would match no constant here, so a
// range check from 4001 to 4007 does not prove that a code is listed.
inline constexpr char kUpload4002[] = "upload.4002";
inline constexpr char kUpload4003[] = "upload.4003";
inline constexpr char kUpload4004[] = "upload.4004";
inline constexpr char kUpload4005[] = "upload.4005";
inline constexpr char kUpload4006[] = "upload.4006";
inline constexpr char kUpload4007[] = "upload.4007";
// The only number in its block; a new one needs its own line here, since a text put together from
// a number elsewhere adds nothing to this list.
inline constexpr char kUpload5001[] = "upload.5001";

// Units and batches on disk, encoding, uploading, the cache.
inline constexpr char kPipelineAuthExpired[] = "pipeline.auth_expired";
// Separate from "capture.cancelled": a caller that treats cancellation differently from failure
// has to test for both codes.
inline constexpr char kPipelineBatchCancelled[] = "pipeline.batch_cancelled";
inline constexpr char kPipelineBusyClearingCache[] = "pipeline.busy_clearing_cache";
inline constexpr char kPipelineCaptureDirCreateFailed[] = "pipeline.capture_dir_create_failed";
inline constexpr char kPipelineCaptureIncomplete[] = "pipeline.capture_incomplete";
inline constexpr char kPipelineClearCacheNeedsConfirm[] = "pipeline.clear_cache_needs_confirm";
inline constexpr char kPipelineDataDirCreateFailed[] = "pipeline.data_dir_create_failed";
inline constexpr char kPipelineDataDirWriteFailed[] = "pipeline.data_dir_write_failed";
inline constexpr char kPipelineDeleteFailed[] = "pipeline.delete_failed";
inline constexpr char kPipelineDeviceLocationFailed[] = "pipeline.device_location_failed";
// "pipeline.capture_dir_create_failed" and "pipeline.data_dir_create_failed" end in the same
// words, so a search for this ending finds three codes.
inline constexpr char kPipelineDirCreateFailed[] = "pipeline.dir_create_failed";
inline constexpr char kPipelineDiskLowSpace[] = "pipeline.disk_low_space";
inline constexpr char kPipelineDiskQueryFailed[] = "pipeline.disk_query_failed";
inline constexpr char kPipelineEncodeFailed[] = "pipeline.encode_failed";
inline constexpr char kPipelineEncoderUnavailable[] = "pipeline.encoder_unavailable";
inline constexpr char kPipelineFileCreateFailed[] = "pipeline.file_create_failed";
inline constexpr char kPipelineFileReadFailed[] = "pipeline.file_read_failed";
inline constexpr char kPipelineFileSyncFailed[] = "pipeline.file_sync_failed";
inline constexpr char kPipelineFileWriteFailed[] = "pipeline.file_write_failed";
inline constexpr char kPipelineFrameLengthMismatch[] = "pipeline.frame_length_mismatch";
inline constexpr char kPipelineInterruptedBeforeDurable[] = "pipeline.interrupted_before_durable";
inline constexpr char kPipelineManifestPathInvalid[] = "pipeline.manifest_path_invalid";
inline constexpr char kPipelineMissingUploadUrl[] = "pipeline.missing_upload_url";
inline constexpr char kPipelinePausedAuth[] = "pipeline.paused_auth";
// Four pipeline codes speak of a pause: this one, paused_auth, server_changed_paused and
// upload_paused. They share no beginning beyond the area, so code that asks whether work is paused
// has to name each.
inline constexpr char kPipelinePausedEnv[] = "pipeline.paused_env";
inline constexpr char kPipelineRawFileMissing[] = "pipeline.raw_file_missing";
inline constexpr char kPipelineRawFrameReadFailed[] = "pipeline.raw_frame_read_failed";
inline constexpr char kPipelineRawFrameSizeMismatch[] = "pipeline.raw_frame_size_mismatch";
inline constexpr char kPipelineRawFrameStatFailed[] = "pipeline.raw_frame_stat_failed";
inline constexpr char kPipelineRecoveryInProgress[] = "pipeline.recovery_in_progress";
inline constexpr char kPipelineRenameFailed[] = "pipeline.rename_failed";
inline constexpr char kPipelineServerChanged[] = "pipeline.server_changed";
// "pipeline.server_changed" is the beginning of this text. The two are told apart because the
// whole code is compared.
inline constexpr char kPipelineServerChangedPaused[] = "pipeline.server_changed_paused";
inline constexpr char kPipelineSessionIncomplete[] = "pipeline.session_incomplete";
inline constexpr char kPipelineSessionNotReady[] = "pipeline.session_not_ready";
// The store codes stand before the spill codes, out of alphabetical order. Order carries no
// meaning here, because a constant is used by name and compared by its text.
inline constexpr char kPipelineStoreHeld[] = "pipeline.store_held";
inline constexpr char kPipelineStoreLockFailed[] = "pipeline.store_lock_failed";
// Each spill step has its own code, which tells where the failure arose but not why. The cause can
// travel as a parameter: a system std::error_code with value 5 given to with_param is stored as
// its message followed by " (os error 5)".
inline constexpr char kPipelineSpillAppendFailed[] = "pipeline.spill_append_failed";
inline constexpr char kPipelineSpillCloseFailed[] = "pipeline.spill_close_failed";
inline constexpr char kPipelineSpillCreateFailed[] = "pipeline.spill_create_failed";
inline constexpr char kPipelineSpillFlushFailed[] = "pipeline.spill_flush_failed";
inline constexpr char kPipelineSpillSizeMismatch[] = "pipeline.spill_size_mismatch";
inline constexpr char kPipelineSpillStatFailed[] = "pipeline.spill_stat_failed";
inline constexpr char kPipelineSpillSyncFailed[] = "pipeline.spill_sync_failed";
inline constexpr char kPipelineSpillWriterClosed[] = "pipeline.spill_writer_closed";
inline constexpr char kPipelineUnitDisappeared[] = "pipeline.unit_disappeared";
inline constexpr char kPipelineUnitBusy[] = "pipeline.unit_busy";
inline constexpr char kPipelineUnitFileNotRegular[] = "pipeline.unit_file_not_regular";
inline constexpr char kPipelineUnitFileOutsideCache[] = "pipeline.unit_file_outside_cache";
inline constexpr char kPipelineUnitFramesComplete[] = "pipeline.unit_frames_complete";
inline constexpr char kPipelineUnitMissingRawPath[] = "pipeline.unit_missing_raw_path";
inline constexpr char kPipelineUnitNotRetryable[] = "pipeline.unit_not_retryable";
// Does not begin with "pipeline.unit_", so a test by that beginning takes in the unit codes above
// but misses this one.
inline constexpr char kPipelineUnknownUnit[] = "pipeline.unknown_unit";
// Belongs to "pipeline" and not to "upload": a test for the "upload." area does not match it,
// although both concern uploading.
inline constexpr char kPipelineUploadFailed[] = "pipeline.upload_failed";
inline constexpr char kPipelineUploadPaused[] = "pipeline.upload_paused";
// A test by the beginning "pipeline.upload" would take this code in with upload_failed and
// upload_paused; with the underscore after "upload" it would not.
inline constexpr char kPipelineUploaderUnavailable[] = "pipeline.uploader_unavailable";

// The broker connection, its packets and the workspace session.
inline constexpr char kMqttBrokerHostInvalidForTls[] = "mqtt.broker_host_invalid_for_tls";
inline constexpr char kMqttBrokerHostUnresolved[] = "mqtt.broker_host_unresolved";
inline constexpr char kMqttBrokerUrlInvalid[] = "mqtt.broker_url_invalid";
inline constexpr char kMqttConnectionLost[] = "mqtt.connection_lost";
inline constexpr char kMqttConnectionRejected[] = "mqtt.connection_rejected";
inline constexpr char kMqttHandshakeTimeout[] = "mqtt.handshake_timeout";
inline constexpr char kMqttInvalidBusinessUsername[] = "mqtt.invalid_business_username";
// CONNACK is the packet with which an MQTT broker answers a client's CONNECT.
inline constexpr char kMqttInvalidConnack[] = "mqtt.invalid_connack";
inline constexpr char kMqttInvalidProjectId[] = "mqtt.invalid_project_id";
// The next three codes all begin with this text, and the topic code is in turn the beginning of
// the topic_utf8 one. An exact test for this code is false for "mqtt.invalid_publish_topic", so a
// caller interested in every malformed publish names all four.
inline constexpr char kMqttInvalidPublish[] = "mqtt.invalid_publish";
inline constexpr char kMqttInvalidPublishPacketId[] = "mqtt.invalid_publish_packet_id";
inline constexpr char kMqttInvalidPublishTopic[] = "mqtt.invalid_publish_topic";
inline constexpr char kMqttInvalidPublishTopicUtf8[] = "mqtt.invalid_publish_topic_utf8";
// MQTT's remaining length counts the bytes after the fixed header and is written seven bits to a
// byte, lowest first, in at most four bytes. For example, 321 is 65 + 2 * 128 and is written as C1
// 02, the high bit of the first byte saying that another follows.
inline constexpr char kMqttInvalidRemainingLength[] = "mqtt.invalid_remaining_length";
// Spelled "uri" here but "url" in "mqtt.broker_url_invalid", so a search for one misses the other.
inline constexpr char kMqttMissingBrokerUri[] = "mqtt.missing_broker_uri";
inline constexpr char kMqttMissingBusinessUsername[] = "mqtt.missing_business_username";
inline constexpr char kMqttMissingClientId[] = "mqtt.missing_client_id";
inline constexpr char kMqttMissingDataObject[] = "mqtt.missing_data_object";
inline constexpr char kMqttMissingDeviceId[] = "mqtt.missing_device_id";
inline constexpr char kMqttMissingPassword[] = "mqtt.missing_password";
// An absent value and an unusable one are separate codes: the project id and the business username
// each have a missing and an invalid form.
inline constexpr char kMqttMissingProjectId[] = "mqtt.missing_project_id";
inline constexpr char kMqttMissingUsername[] = "mqtt.missing_username";
inline constexpr char kMqttPacketReadStalled[] = "mqtt.packet_read_stalled";
inline constexpr char kMqttPacketTooLarge[] = "mqtt.packet_too_large";
inline constexpr char kMqttPacketWriteStalled[] = "mqtt.packet_write_stalled";
inline constexpr char kMqttPatternEndMissingProjectorId[] = "mqtt.pattern_end_missing_projector_id";
inline constexpr char kMqttPatternEndProjectorOutOfRange[] = "mqtt.pattern_end_projector_out_of_range";
inline constexpr char kMqttProjectorTimeout[] = "mqtt.projector_timeout";
inline constexpr char kMqttProtocolVersionMismatch[] = "mqtt.protocol_version_mismatch";
inline constexpr char kMqttSessionInactive[] = "mqtt.session_inactive";
// Lost and inactive are separate codes for the session, and "mqtt.connection_lost" is a third; a
// caller that reacts to any of them tests for each.
inline constexpr char kMqttSessionLost[] = "mqtt.session_lost";
inline constexpr char kMqttShowExampleIndexOutOfRange[] = "mqtt.show_example_index_out_of_range";
inline constexpr char kMqttShowExampleInvalidProjectorIds[] = "mqtt.show_example_invalid_projector_ids";
inline constexpr char kMqttShowExampleMissingIndex[] = "mqtt.show_example_missing_index";
inline constexpr char kMqttShowExampleMissingProjectorIds[] = "mqtt.show_example_missing_projector_ids";
inline constexpr char kMqttShowExampleProjectorIdsOutOfRange[] = "mqtt.show_example_projector_ids_out_of_range";
inline constexpr char kMqttShowPatternIndexOutOfRange[] = "mqtt.show_pattern_index_out_of_range";
inline constexpr char kMqttShowPatternMissingIndex[] = "mqtt.show_pattern_missing_index";
// An MQTT string is preceded by its length in two bytes, so the protocol cannot carry one above
// 65535 bytes.
inline constexpr char kMqttStringTooLong[] = "mqtt.string_too_long";
inline constexpr char kMqttTooManyProjectorIds[] = "mqtt.too_many_projector_ids";
inline constexpr char kMqttUnexpectedPacketAfterConnect[] = "mqtt.unexpected_packet_after_connect";
inline constexpr char kMqttUnexpectedPacketAfterSubscribe[] = "mqtt.unexpected_packet_after_subscribe";

// The workspace the pages share: a command carrying a claim that another entry replaced, an act
// ended on its way because another entry (or a leaving) replaced the claim it began under, and an
// act ended on its way because its own page left the workspace.
inline constexpr char kWorkspaceClaimStale[] = "workspace.claim_stale";
inline constexpr char kWorkspaceClaimLost[] = "workspace.claim_lost";
// Stands outside the "workspace.claim_" beginning the two codes above share, so a test by that
// beginning finds replaced claims but not a page's own leaving.
inline constexpr char kWorkspaceLeft[] = "workspace.left";

// The capture session and the capture workflows.
inline constexpr char kCaptureCameraWarmupFailed[] = "capture.camera_warmup_failed";
// Reaches the page as an envelope like any failure; what sets a cancellation apart is this code
// alone.
inline constexpr char kCaptureCancelled[] = "capture.cancelled";
inline constexpr char kCaptureDeviceIdsDuplicated[] = "capture.device_ids_duplicated";
inline constexpr char kCaptureDeviceIdsEmpty[] = "capture.device_ids_empty";
inline constexpr char kCaptureExposureInvalid[] = "capture.exposure_invalid";
inline constexpr char kCaptureExposureReadFailed[] = "capture.exposure_read_failed";
inline constexpr char kCaptureExposureTooHigh[] = "capture.exposure_too_high";
inline constexpr char kCaptureFrameCaptureFailed[] = "capture.frame_capture_failed";
inline constexpr char kCaptureGammaBlackFailed[] = "capture.gamma_black_failed";
// Timeout and failure are separate codes for the gamma black step, as they are for show_pattern
// below. A test for the failed form is false when the step timed out.
inline constexpr char kCaptureGammaBlackTimeout[] = "capture.gamma_black_timeout";
inline constexpr char kCaptureImageCountMismatch[] = "capture.image_count_mismatch";
inline constexpr char kCaptureInvalidPathSegment[] = "capture.invalid_path_segment";
inline constexpr char kCapturePatternEndTimeout[] = "capture.pattern_end_timeout";
inline constexpr char kCapturePcNotReady[] = "capture.pc_not_ready";
inline constexpr char kCaptureProjectorIdsDuplicated[] = "capture.projector_ids_duplicated";
// Empty and duplicated lists have separate codes, for projector ids as for device ids above.
inline constexpr char kCaptureProjectorIdsEmpty[] = "capture.projector_ids_empty";
inline constexpr char kCaptureProjectorQueueEmpty[] = "capture.projector_queue_empty";
inline constexpr char kCaptureRecordingShort[] = "capture.recording_short";
inline constexpr char kCaptureSamplingDeviceIdMissing[] = "capture.sampling_device_id_missing";
// "camera.busy" is a different code, so waiting or retrying on one does not cover the other.
inline constexpr char kCaptureSessionBusy[] = "capture.session_busy";
inline constexpr char kCaptureShowPatternFailed[] = "capture.show_pattern_failed";
inline constexpr char kCaptureShowPatternTimeout[] = "capture.show_pattern_timeout";
// The detailed spill codes are in the "pipeline" area; a test for this one does not match any of
// them.
inline constexpr char kCaptureSpillFailed[] = "capture.spill_failed";
inline constexpr char kCaptureSpillWriterMissing[] = "capture.spill_writer_missing";
inline constexpr char kCaptureStateNotAllowed[] = "capture.state_not_allowed";
inline constexpr char kCaptureUnknownDevice[] = "capture.unknown_device";
inline constexpr char kCaptureUnsupportedMode[] = "capture.unsupported_mode";
inline constexpr char kCaptureWaitTimeout[] = "capture.wait_timeout";
inline constexpr char kCaptureWorkspaceMismatch[] = "capture.workspace_mismatch";

// The remote photo session.
inline constexpr char kControlledPhotoDeviceIdsInvalid[] = "controlled_photo.device_ids_invalid";
inline constexpr char kControlledPhotoEnvelopeInvalid[] = "controlled_photo.envelope_invalid";
inline constexpr char kControlledPhotoInvalidCounts[] = "controlled_photo.invalid_counts";
inline constexpr char kControlledPhotoMissingCameraLease[] = "controlled_photo.missing_camera_lease";
inline constexpr char kControlledPhotoMissingIndex[] = "controlled_photo.missing_index";
inline constexpr char kControlledPhotoMissingProjectorId[] = "controlled_photo.missing_projector_id";
// "mqtt.session_inactive" has the same ending but another area; comparing only the part after the
// dot would confuse the two sessions.
inline constexpr char kControlledPhotoSessionInactive[] = "controlled_photo.session_inactive";

// Auto exposure.
inline constexpr char kAutoExposureAllCamerasFailed[] = "auto_exposure.all_cameras_failed";
inline constexpr char kAutoExposureBrightnessOutOfRange[] = "auto_exposure.brightness_out_of_range";
inline constexpr char kAutoExposureCombinedMaskFailed[] = "auto_exposure.combined_mask_failed";
inline constexpr char kAutoExposureFrameBufferTooSmall[] = "auto_exposure.frame_buffer_too_small";
inline constexpr char kAutoExposureFrameSizeMismatch[] = "auto_exposure.frame_size_mismatch";
inline constexpr char kAutoExposureInconsistentInputVectors[] = "auto_exposure.inconsistent_input_vectors";
inline constexpr char kAutoExposureInvalidFrameMetadata[] = "auto_exposure.invalid_frame_metadata";
inline constexpr char kAutoExposureLinearFitFailed[] = "auto_exposure.linear_fit_failed";
inline constexpr char kAutoExposureMaskTooSmall[] = "auto_exposure.mask_too_small";
// Though it names MQTT, its area is "auto_exposure", so a test for "mqtt." passes it by.
inline constexpr char kAutoExposureMqttWaitTimeout[] = "auto_exposure.mqtt_wait_timeout";
inline constexpr char kAutoExposureNoCameraDevices[] = "auto_exposure.no_camera_devices";
inline constexpr char kAutoExposureNoReadySamplingDevices[] = "auto_exposure.no_ready_sampling_devices";
// Having no devices, none ready and none supported are three codes, so the page can word each case
// without needing a parameter to tell them apart.
inline constexpr char kAutoExposureNoSupportedCameras[] = "auto_exposure.no_supported_cameras";
inline constexpr char kAutoExposureRepresentativeGrayFailed[] = "auto_exposure.representative_gray_failed";
inline constexpr char kAutoExposureSlopeTooSmall[] = "auto_exposure.slope_too_small";
inline constexpr char kAutoExposureUnsupportedFrameChannels[] = "auto_exposure.unsupported_frame_channels";

// The live preview.
inline constexpr char kPreviewFirstFrameTimeout[] = "preview.first_frame_timeout";
inline constexpr char kPreviewFrameBufferTooSmall[] = "preview.frame_buffer_too_small";
inline constexpr char kPreviewInvalidFrameMetadata[] = "preview.invalid_frame_metadata";
// A constant added after this one must stay on a single line, name and text together, or the drift
// test that reads line by line cannot match it.
inline constexpr char kPreviewUnsupportedChannels[] = "preview.unsupported_channels";

}  // namespace zanthore::codes
