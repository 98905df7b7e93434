// The page's language layer. Every text of the page is written in Chinese; in English this script
// translates the document in place (text nodes and four attributes), keeps translating whatever
// the other scripts put into it later, and holds the catalogue of the program's error codes.
// It loads before every other script and publishes `AppI18n` and `t`; it touches the document
// only once the document exists.
(function (global) {
  'use strict';

  const SUPPORTED = Object.freeze(['zh-CN', 'en-US']);
  const SOURCE_LANGUAGE = 'zh-CN';
  const STORAGE_KEY = 'vrexcamera.language';
  const LANGUAGE_EVENT = 'app-language-changed';
  const SKIP_ATTRIBUTE = 'data-i18n-skip';
  const TRANSLATED_ATTRIBUTES = Object.freeze(['placeholder', 'title', 'aria-label', 'alt']);

  const hasOwn = (record, key) => Object.prototype.hasOwnProperty.call(record, key);

  // Whole texts that equal a phrase, and phrases inside longer texts. The service's login failure
  // reaches us half translated, so its half-English form is a phrase of its own. ("上传中" is listed
  // twice in the page's wording, both times as "Uploading"; one row serves both.)
  const exact = Object.freeze({
    '用户不存在或者Passworderror': 'The user does not exist or the password is incorrect.',
    '检测中': 'Checking',
    '不可用': 'Unavailable',
    '暂无': 'None',
    '未登录': 'Not signed in',
    '未选择': 'Not selected',
    '已连接': 'Connected',
    '未连接': 'Disconnected',
    '启用': 'Enabled',
    '待处理': 'Pending',
    '实时画面': 'Live view',
    '单帧画面': 'Single frame',
    '开始采图': 'Start image capture',
    '开始录制': 'Start recording',
    '停止预览': 'Stop preview',
    '实时预览': 'Live preview',
    '单帧预览': 'Single-frame preview',
    '执行': 'Apply',
    '自动曝光': 'Auto exposure',
    '计算中': 'Calculating',
    '已应用': 'Applied',
    '视频': 'Video',
    '图片': 'Image',
    '确定': 'OK',
    '终止采集': 'Cancel capture',
    '正在终止...': 'Cancelling...',
    '登录': 'Sign in',
    '退出登录': 'Sign out',
    '切换项目': 'Switch project',
    '检查更新': 'Check for updates',
    '刷新列表': 'Refresh list',
    '刷新设备列表': 'Refresh device list',
    '此相机不在线，请刷新设备列表': 'This camera is offline. Refresh the device list.',
    '项目列表': 'Projects',
    '设备列表': 'Devices',
    '相机预览': 'Camera preview',
    '项目名称': 'Project',
    '登录账号': 'Account',
    '当前账号': 'Current account',
    '当前账号：': 'Current account: ',
    '等待初始化': 'Waiting to initialize',
    '尚未抓取画面': 'No frame captured yet',
    '宽度': 'Width',
    '高度': 'Height',
    '帧率': 'Frame rate',
    '曝光': 'Exposure',
    '投影设置': 'Projection settings',
    '投影开关': 'Projection',
    '采集亮度': 'Capture brightness',
    '采集设置': 'Capture settings',
    '采集模式': 'Capture mode',
    '图片/受控稳定等待 (ms)': 'Image/controlled settling delay (ms)',
    '自定义稳定等待毫秒': 'Custom settle time in milliseconds',
    '预设与自定义互斥；自定义范围 300–5000 ms': 'Preset or custom, not both; custom range 300–5000 ms',
    '受控采集准备': 'Prepare controlled capture',
    '任务列表': 'Tasks',
    '上传队列': 'Upload queue',
    '暂无上传任务': 'No upload tasks',
    '全部重试': 'Retry all',
    '清除已完成': 'Clear completed',
    '采集任务': 'Capture task',
    '协议预览': 'Agreement preview',
    '正在加载协议内容...': 'Loading agreement...',
    '协议内容预览': 'Agreement preview',
    '关闭协议预览': 'Close agreement preview',
    '关闭上传队列': 'Close upload queue',
    '采集结果未上传': 'Capture results not uploaded',
    '放弃结果': 'Discard results',
    '上传结果': 'Upload results',
    '发现新版本': 'New version available',
    '稍后': 'Later',
    '立即更新': 'Update now',
    '正在更新': 'Updating',
    '等待下载开始': 'Waiting for the download to start',
    '正在准备下载，请勿关闭程序...': 'Preparing download. Do not close the application...',
    '账号': 'Account',
    '密码': 'Password',
    '请输入邮箱': 'Enter your email',
    '请输入密码': 'Enter your password',
    '显示或隐藏密码': 'Show or hide password',
    '记住账号密码': 'Remember email and password',
    '我已阅读并同意': 'I have read and agree to the',
    '《软件许可协议》': 'Software License Agreement',
    '《隐私保护协议》': 'Privacy Policy',
    '与': 'and',
    '关于我们': 'About us',
    '软件版本': 'Version',
    '联系邮箱：': 'Contact: ',
    'PC 采集端': 'PC Capture',
    '请选择要采集的项目': 'Select a project to capture',
    '选择一个项目后进入采集控制台': 'Select a project to open the capture console',
    '正在加载项目列表': 'Loading projects',
    '准备加载': 'Ready to load',
    '正在加载更多项目...': 'Loading more projects...',
    '没有可选项目': 'No projects available',
    '加载更多': 'Load more',
    '暂无项目数据。': 'No project data yet.',
    '暂无项目，请前往 PC 端创建项目。': 'No projects yet. Create a project in the PC application.',
    '未发现可用设备。': 'No available devices found.',
    '相机名称：未选择': 'Camera: Not selected',
    '相机名称：': 'Camera: ',
    '· 已连接': '· Connected',
    '· 未连接': '· Disconnected',
    '参与采集：': 'Included: ',
    '相机连接失败：': 'Camera connection failed: ',
    '记住账号': 'Remember email',
    '正在登录...': 'Signing in...',
    '登录失败': 'Sign-in failed',
    'MQTT协议不匹配：': 'MQTT protocol mismatch: ',
    '参与采集': 'Included',
    '不参与采集': 'Excluded',
    '当前显示': 'Showing',
    '点击查看': 'Click to view',
    '已断开': 'Disconnected',
    '查找相机中': 'Searching for cameras',
    '画面已刷新': 'Frame refreshed',
    '实时预览已启动': 'Live preview started',
    '实时预览已停止': 'Live preview stopped',
    '已取消准备': 'Preparation cancelled',
    '请先进入工作区再准备相机': 'Enter the workspace before preparing cameras',
    '参数已刷新': 'Settings refreshed',
    '当前相机参数': 'Current camera settings',
    '等待上传': 'Waiting to upload',
    '等待编码': 'Waiting to encode',
    '有失败单元待重试': 'Failed units are waiting for a retry',
    '失败单元': 'Failed units',
    '上传中': 'Uploading',
    '已完成': 'Completed',
    '上传失败': 'Upload failed',
    '等待中': 'Waiting',
    '等待重试': 'Waiting to retry',
    '正在准备上传文件': 'Preparing files for upload',
    '等待上传开始': 'Waiting for the upload to start',
    '采集进度': 'Capture progress',
    '受控采集任务': 'Controlled capture',
    '采集已终止，本次结果不会上传': 'Capture cancelled. This result will not be uploaded.',
    '正在终止受控采集...': 'Cancelling controlled capture...',
    '受控采集已终止，本次结果不会上传': 'Controlled capture cancelled. This result will not be uploaded.',
    '确定要终止当前采集吗？本次未完成的结果不会上传。': 'Stop the current capture? Unfinished results will not be uploaded.',
    '正在终止采集并释放相机...': 'Cancelling capture and releasing cameras...',
    '当前没有正在运行的采集': 'No capture is currently running',
    '受控采集上传完成': 'Controlled capture uploaded',
    '受控采集完成，没有可上传文件': 'Controlled capture completed with no files to upload',
    '受控采集失败，请检查 PC 端状态后重试。': 'Controlled capture failed. Check the PC status and try again.',
    '当前已是最新版本': 'You are using the latest version',
    '当前环境未配置更新地址': 'No update endpoint is configured',
    '没有可用的更新': 'No update is available',
    '采集失败': 'Capture failed',
    '相机预热失败：': 'Camera warm-up failed: ',
    '连接已断开': 'Connection lost',
    '· 连接已断开': '· Connection lost',
    '相机连接已断开': 'Camera connection lost',
    '相机已重新接入': 'Camera connected again',
    '相机连接已断开，请检查相机的线缆和电源': 'Camera connection lost. Check the camera\'s cable and power.',
    '相机连接已断开。请检查相机的线缆和电源。': 'Camera connection lost. Check the camera\'s cable and power.',
    '相机连接已断开，实时画面已停止更新。请检查相机的线缆和电源；相机重新接入后画面会恢复。':
      'Camera connection lost, so the live view has stopped. Check the camera\'s cable and power; the picture comes back once the camera is connected again.',
    '单帧预览失败：': 'Single-frame preview failed: ',
    '无法连接程序': 'Cannot reach the program',
    '无法连接 ZanthoreCamera 程序：程序可能已退出。请重新启动程序，然后打开它显示的新地址。':
      'Cannot reach the ZanthoreCamera program; it may have ended. Start the program again, then open the new address it shows.',
    '任务用时': 'Task time',
    '请先登录后再检查更新': 'Sign in before checking for updates',
    '正在停止相机与后台服务...': 'Stopping cameras and background services...',
    '正在下载更新包...': 'Downloading update...',
    '下载完成，正在安装...': 'Download complete. Installing...',
    '协议预览内容': 'Agreement preview content',
    'config 未配置有效的服务地址': 'No valid service endpoint is configured in config',
    '所有参与采集设备均采集失败': 'Capture failed on all selected devices',
    '图片采集完成': 'Image capture completed',
    '主动录制完成': 'Recording completed',
    '采集完成': 'Capture completed',
    '未知错误': 'Unknown error',
    '操作失败，请重试': 'Something went wrong. Please try again.',
    '后端未返回该设备的采集结果': 'The backend returned no capture result for this device',
    '重试': 'Retry',
    'PC端未就绪，无法点亮投影': 'The PC is not ready to turn on the projector',
    'PC端未就绪，无法关闭投影': 'The PC is not ready to turn off the projector',
    '请先刷新并选择相机': 'Refresh the device list and select a camera first',
    '已发送点亮投影指令': 'Projection on command sent',
    '已发送示例条纹指令': 'Pattern example command sent',
    '已发送熄灭投影指令': 'Projector-off command sent',
    '当前状态不允许开始采集': 'Capture cannot start in the current state',
    '请先勾选至少一台参与采集的相机': 'Select at least one camera for capture',
    '主动录制': 'Recording',
    '图片采集': 'Image capture',
    '采集结果': 'Capture results',
    '受控采集': 'Controlled capture',
    '待选择': 'Not selected',
    '请先选择设备': 'Select a device first',
    '设备 id 为空': 'Device id is empty',
    '请先选择至少一台相机': 'Select at least one camera',
    '没有可准备的相机': 'No cameras are available for preparation',
    '项目列表加载失败': 'Failed to load projects',
    '请先勾选协议同意项': 'Accept the agreements before signing in',
    '请输入完整的邮箱和密码': 'Enter both email address and password',
    '请输入正确的邮箱格式': 'Enter a valid email address',
    '登录成功，正在进入项目选择页面': 'Signed in. Opening project selection...',
    '（无更新说明）': 'No release notes',
    '更新内容：': 'What\'s new:',
    '释放当前预览相机': 'Releasing the preview camera',
    '释放采集相机': 'Releasing the capture cameras',
    '管线空闲': 'Pipeline idle',
    '采集中': 'Capturing',
    '编码中': 'Encoding',
    '登录已过期，上传已暂停': 'Sign-in expired. Uploads paused.',
    '服务器环境不一致，上传已暂停': 'Server environment changed. Uploads paused.',
    '管线状态未知': 'Pipeline status unknown',
    '登录已过期，请重新登录后再上传': 'Sign-in expired. Sign in again to resume uploads.',
    '服务器地址与上次会话不一致，请切换回原服务器后再上传':
      'The server endpoint differs from the previous session. Switch back before uploading.',
    '待编码': 'To encode',
    '待上传': 'To upload',
    '积压': 'Backlog',
    '上传待上传单元': 'Upload pending units',
    '重试失败单元': 'Retry failed units',
    '清缓存': 'Clear cache',
    '已开始上传待上传单元': 'Started uploading pending units',
    '已重新入队失败单元': 'Failed units re-queued',
    '采集缓存已清除': 'Capture cache cleared',
    '清除采集缓存': 'Clear capture cache',
    '选择清除范围。清除“全部”会删除未上传的采集数据，且无法恢复。':
      'Choose what to clear. Clearing "All" deletes capture data that is not uploaded yet and cannot be undone.',
    '仅清除已上传': 'Uploaded only',
    '清除全部（含未上传）': 'Everything (including unuploaded)',
    '将删除未上传的采集数据，此操作不可恢复。': 'Unuploaded capture data will be deleted. This cannot be undone.',
    '取消': 'Cancel',
    '确认清除': 'Clear now',
    '确认操作': 'Confirm action',
    '清空全部会删除未上传的采集数据，确定继续吗？': 'Clearing everything deletes unuploaded capture data. Continue?',
    '采集数据待处理': 'Capture data needs attention',
    '管线中还有未上传的采集数据。可先上传，或清缓存丢弃。':
      'The pipeline still has unuploaded capture data. Upload it first or clear the cache to discard it.',
    '清缓存丢弃': 'Clear cache and discard',
    '图片采集完成，编码和上传将在后台继续': 'Image capture completed. Encoding and uploading continue in the background.',
    '主动录制完成，编码和上传将在后台继续': 'Recording completed. Encoding and uploading continue in the background.',
    '受控采集完成，编码和上传将在后台继续':
      'Controlled capture completed. Encoding and uploading continue in the background.',
    '确定要终止当前采集吗？将丢弃本批次所有已采集数据。':
      'Cancel the current capture? All captured data in this batch will be discarded.',
    '采集管线会话未就绪，请先登录并选择项目':
      'Capture pipeline session is not ready. Sign in and select a project first.',
    '登录状态已过期，请重新登录后继续上传': 'Sign-in expired. Sign in again to continue uploading.',
    '服务器地址与上次会话不一致，已暂停上传': 'The server endpoint differs from the previous session. Uploads paused.',
    '编码或上传正在进行，请等待当前单元完成后再清缓存':
      'Encoding or uploading is in progress. Wait for the current unit to finish before clearing the cache.',
    '相机曝光或帧率读回值无效': 'Invalid exposure or frame rate readback from the camera',
    'PC端未就绪，无法执行自动曝光': 'The PC is not ready to run auto exposure',
    '已退出登录': 'Signed out',
    '采集结果已加入上传队列': 'Capture results added to the upload queue',
    '程序运行环境不可用，无法调用命令': 'The program\'s runtime is unavailable; commands cannot be called',
    '曝光时间': 'Exposure time',
    '更新未完成': 'Update not completed',
    '更新前已停止相机、MQTT 与采集管线。是否立即重启应用以恢复？':
      'The cameras, MQTT and the capture pipeline were stopped for the update. Restart the app now to bring them back?',
    '立即重启': 'Restart now',
    '更新未完成，相机、MQTT 与采集管线已停止，只有重启应用才能恢复。':
      'Update not completed. The cameras, MQTT and the capture pipeline are stopped; only a restart of the app brings them back.',
    '取值范围 300–5000 ms，超出范围将在离开输入框时自动修正':
      'Valid range: 300–5000 ms. Out-of-range values are corrected when you leave the field.',
  });

  // Sentence templates first, so that a whole sentence is translated before its words could be;
  // the word-level fallbacks last.
  const replacements = Object.freeze([
    [/读取相机曝光失败（(.+)），不能执行视频录制模式（结构光条纹需要 ([\d.]+)FPS）。/g,
      'Failed to read the camera exposure ($1). Video recording mode cannot run: the structured-light pattern needs $2 FPS.'],
    [/相机曝光过高（([\d.]+)ms），最高只能达到 ([\d.]+)FPS，无法支持结构光条纹所需的 ([\d.]+)FPS，不能执行视频录制模式。请将曝光调整到 ([\d.]+)ms 以内。/g,
      'Camera exposure is too long ($1 ms), so the camera can only reach $2 FPS and cannot support the $3 FPS required by the structured-light pattern. Video recording mode cannot run. Set the exposure to $4 ms or shorter.'],
    [/相机曝光无效（([\d.\-]+)ms），无法支持结构光条纹所需的 ([\d.]+)FPS，不能执行视频录制模式。/g,
      'Invalid camera exposure ($1 ms). The camera cannot support the $2 FPS the structured-light pattern needs, so video recording mode cannot run.'],
    [/仍有\s*(\d+)\s*个未上传单元，清空会丢失数据，请二次确认/g,
      '$1 units are not uploaded yet. Clearing will lose data; confirm again.'],
    [/磁盘空间不足：需要\s*([\d.]+)\s*GiB（含预留\s*([\d.]+)\s*GiB、历史待处理 raw\s*([\d.]+)\s*GiB \/ mp4\s*([\d.]+)\s*GiB），可用\s*([\d.]+)\s*GiB/g,
      'Not enough disk space: need $1 GiB (reserve $2 GiB, pending raw $3 GiB / mp4 $4 GiB), available $5 GiB'],
    [/图片采集部分完成：(\d+)\s*台相机失败，其余相机的编码和上传将在后台继续/g,
      'Image capture partly completed: $1 camera(s) failed. Encoding and uploading for the other cameras continue in the background.'],
    [/主动录制部分完成：(\d+)\s*台相机失败，其余相机的编码和上传将在后台继续/g,
      'Recording partly completed: $1 camera(s) failed. Encoding and uploading for the other cameras continue in the background.'],
    [/单帧预览失败：(.+)/g, (_, reason) => 'Single-frame preview failed: ' + translate(reason)],
    [/投影仪 (\S+) 图案序号 (\d+) 取帧失败：/g, 'Projector $1, pattern index $2: frame capture failed: '],
    [/编码失败：(.+)/g, 'Encoding failed: $1'],
    [/上传已暂停：(.+)/g, 'Uploads paused: $1'],
    [/device-location 记录失败：(.+)/g, 'Device-location record failed: $1'],
    [/采集进度\s*(\d+)%\s*·\s*待编码\s*(\d+)\s*·\s*待上传\s*(\d+)\s*·\s*已上传\s*(\d+)\s*·\s*失败\s*(\d+)/g,
      'Capture progress $1% · To encode $2 · To upload $3 · Uploaded $4 · Failed $5'],
    [/待编码\s*(\d+)\s*·\s*待上传\s*(\d+)\s*·\s*已上传\s*(\d+)\s*·\s*失败\s*(\d+)/g,
      'To encode $1 · To upload $2 · Uploaded $3 · Failed $4'],
    [/有\s*(\d+)\s*个单元等待上传，(\d+)\s*个失败单元可重试/g, '$1 units waiting to upload, $2 failed units can be retried'],
    [/有\s*(\d+)\s*个已编码单元等待上传/g, '$1 encoded units are waiting to upload'],
    [/有\s*(\d+)\s*个失败单元，可重试/g, '$1 failed units can be retried'],
    [/积压\s*(.+)/g, 'Backlog $1'],
    [/任务用时\s*(\d+)s/g, 'Task time $1s'],
    [/采集进度\s*(\d+)%/g, 'Capture progress $1%'],
    [/登录并选择采集项目，进入设备控制与采集流程。/g, 'Sign in and select a project to start capturing.'],
    [/没有账号？请先到 Zanthore 渲染端应用注册/g, 'No account? Register in the Zanthore rendering application.'],
    [/上一次主动采集结果尚未上传，继续采集会放弃当前结果。/g,
      'The previous capture result is not uploaded yet. Capturing again discards it.'],
    [/正在采集中，采集过程保证相机的稳定性，不要遮挡相机的采集画面/g,
      'Capture in progress. Keep the camera stable and unobstructed.'],
    [/图片采集完成，点击确定后采集结果将自动加入上传队列/g,
      'Image capture completed. Click OK to add the results to the upload queue.'],
    [/主动录制完成，点击确定后采集结果将自动加入上传队列/g,
      'Recording completed. Click OK to add the results to the upload queue.'],
    [/受控采集完成，正在自动上传文件\.\.\./g, 'Controlled capture completed. Uploading the files...'],
    [/无法连接云端服务，请检查网络或服务地址（(.+)）/g,
      'Unable to connect to the cloud service. Check the network or endpoint ($1)'],
    [/请求失败\((\d+)\)/g, 'Request failed ($1)'],
    [/相机名称：(.+) · 已连接/g, 'Camera: $1 · Connected'],
    [/相机名称：(.+) · 未连接/g, 'Camera: $1 · Disconnected'],
    [/成功设备数:\s*(\d+)/g, 'Devices succeeded: $1'],
    [/失败设备数:\s*(\d+)/g, 'Devices failed: $1'],
    [/采集文件数:\s*(\d+)/g, 'Captured files: $1'],
    [/视频文件数:\s*(\d+)/g, 'Video files: $1'],
    [/采集视频数:\s*(\d+)/g, 'Captured videos: $1'],
    [/投影仪\s*(\d+): 图片视频已生成/g, 'Projector $1: image video generated'],
    [/投影仪\s*(\d+): 视频与缩略图已生成/g, 'Projector $1: video and thumbnail generated'],
    [/采集结果不完整：预期\s*(\d+)\s*个投影结果，实际 videos=(\d+), zips=(\d+)/g,
      'Incomplete capture result: expected $1 projector results; videos=$2, zips=$3'],
    [/已上传\s*(\d+)\s*个文件 · 已通知控制端/g, 'Uploaded $1 files · Controller notified'],
    [/已完成\s*(\d+)\/(\d+)\s*个视频上传。/g, 'Completed $1/$2 video uploads.'],
    [/正在上传第\s*(\d+)\/(\d+)\s*个视频/g, 'Uploading video $1/$2'],
    [/已上传\s*(\d+)\/(\d+)\s*个视频。/g, 'Uploaded $1/$2 videos.'],
    [/受控采集上传失败：(.+)/g, 'Controlled capture upload failed: $1'],
    [/终止采集失败：(.+)/g, (_, reason) => 'Failed to cancel capture: ' + translate(reason)],
    [/相机连接失败：(.+)/g, 'Camera connection failed: $1'],
    [/上传失败：(.+)/g, 'Upload failed: $1'],
    [/自动曝光失败：(.+)/g, (_, reason) => 'Auto exposure failed: ' + translate(reason)],
    [/实时预览恢复失败：(.+)/g, (_, reason) => 'Live preview recovery failed: ' + translate(reason)],
    [/MQTT协议不匹配：(.+)/g, 'MQTT protocol mismatch: $1'],
    [/PC受控采集中\s*(\d+)%/g, 'PC controlled capture in progress $1%'],
    [/已加载\s*(\d+)\s*\/\s*(.+)，下滑继续加载/g, 'Loaded $1 of $2 · scroll for more'],
    [/项目已全部加载，共\s*(\d+)\s*个/g, 'All $1 projects loaded'],
    [/发现\s*(\d+)\s*台相机/g, 'Found $1 cameras'],
    [/已完成\s*(\d+)\s*台相机准备/g, 'Prepared $1 cameras'],
    [/共\s*(\d+)\s*个项目，已加载\s*(\d+)\s*个/g, '$2 of $1 projects loaded'],
    [/图片采集完成，成功\s*(\d+)\s*台，失败\s*(\d+)\s*台，共\s*(\d+)\s*个视频文件。/g,
      'Image capture completed: $1 succeeded, $2 failed, $3 video files.'],
    [/主动录制完成，成功\s*(\d+)\s*台，失败\s*(\d+)\s*台，共\s*(\d+)\s*个文件。/g,
      'Recording completed: $1 succeeded, $2 failed, $3 files.'],
    [/发现新版本 v(.+)\n\n更新内容：\n/g, 'New version v$1 available\n\nWhat\'s new:\n'],
    [/发现强制更新版本 v(.+)，即将自动升级/g, 'Mandatory update v$1 found. Upgrading automatically...'],
    [/检查更新失败：(.+)/g, 'Failed to check for updates: $1'],
    [/更新失败：(.+)/g, 'Update failed: $1'],
    [/重启失败：(.+)/g, 'Restart failed: $1'],
    [/请勿遮挡相机画面/g, 'Do not block the camera view'],
    [/请先/g, 'Please '],
    [/无法/g, 'Unable to '],
    [/失败/g, ' failed'],
    [/成功/g, ' succeeded'],
    [/正在/g, 'In progress: '],
    [/已完成/g, 'Completed'],
    [/已上传/g, 'Uploaded '],
    [/个视频/g, ' videos'],
    [/个文件/g, ' files'],
    [/台相机/g, ' cameras'],
    [/台/g, ' devices'],
    [/共/g, 'Total '],
    [/第\s*(\d+)\s*个/g, 'item $1'],
    [/采集/g, 'capture'],
    [/上传/g, 'upload'],
    [/相机/g, 'camera'],
    [/项目/g, 'project'],
    [/投影仪/g, 'projector'],
    [/错误/g, 'error'],
  ].map((pair) => Object.freeze(pair)));

  // The phrase pass inside longer texts: longest phrases first, equal lengths in table order.
  const phrasesByLength = Object.keys(exact)
    .map((phrase, order) => ({ phrase, order }))
    .sort((a, b) => b.phrase.length - a.phrase.length || a.order - b.order)
    .map(({ phrase }) => [phrase, exact[phrase]]);

  // The catalogue of the program's error codes: one template per language, placeholders
  // "{name}" filled from the envelope's parameters.
  function message(zh, en) {
    return Object.freeze({ 'zh-CN': zh, 'en-US': en });
  }
  const SPILL_FAILED = message('落盘失败，采集终止：{error}', 'Writing to disk failed, so the capture stopped: {error}');
  const PROJECT_ID_MISSING = message('缺少项目 ID，请重新选择项目。', 'The project id is missing. Select the project again.');

  const errors = Object.freeze({
    // camera
    'camera.device_id_missing': message('缺少相机设备 ID，请先选择相机。', 'No camera was given. Select a camera first.'),
    'camera.busy': message('相机正被占用（{owner}），请等待当前任务结束后重试。',
      'The camera is busy with {owner}. Wait for the current task to finish and retry.'),
    'camera.manager_shutting_down': message('相机管理正在关闭，请稍后重试。', 'Camera management is shutting down. Try again later.'),
    'camera.lease_inactive': message('相机占用已失效，请重新开始当前操作。',
      'The camera reservation is no longer active. Start the operation again.'),
    'camera.device_unavailable': message('相机不可用，请刷新设备列表后重试。',
      'The camera is unavailable. Refresh the device list and try again.'),
    'camera.handle_missing': message('相机尚未打开，请重新连接相机。', 'The camera is not open. Connect the camera again.'),
    'camera.handle_missing_after_recovery': message('相机重连后仍未打开，请检查相机连接。',
      'The camera is still not open after reconnecting. Check the camera connection.'),
    'camera.invalid_exposure': message('相机返回的曝光值无效：{exposure_ms}', 'The camera returned an invalid exposure value: {exposure_ms}'),
    'camera.invalid_fps': message('相机返回的帧率无效：{actual_fps}', 'The camera returned an invalid frame rate: {actual_fps}'),
    'camera.fps_derive_failed': message('无法根据曝光值 {exposure_ms} 推算帧率。',
      'Could not derive the frame rate from exposure {exposure_ms}.'),
    'camera.reserve_failed': message('占用相机 {device_id} 失败：{error}', 'Failed to reserve camera {device_id}: {error}'),
    'camera.connect_failed': message('连接相机 {device_id} 失败：{error}', 'Failed to connect camera {device_id}: {error}'),
    'camera.invalid_frame_meta': message('相机返回的{purpose}画面信息无效。', 'The camera returned invalid {purpose} frame metadata.'),
    'camera.frame_buffer_too_small': message('{purpose}画面数据长度不足：实际 {actual}，至少需要 {expected_min_len}。',
      'The {purpose} frame buffer is too small: got {actual}, expected at least {expected_min_len}.'),
    'camera.unsupported_frame_channels': message('不支持该相机的画面通道数：{channels}',
      'Unsupported camera frame channel count: {channels}'),
    'camera.frame_channel_probe_failed': message('探测相机画面通道失败：{error}', 'Failed to probe the camera frame channels: {error}'),
    'camera.invalid_frame_length': message('相机返回的画面数据长度无效。', 'The camera returned a frame of invalid length.'),
    'camera.invalid_preview_frame_length': message('相机返回的预览画面数据长度无效。',
      'The camera returned a preview frame of invalid length.'),
    'camera.luma_raw_invalid_dimensions': message('灰度画面尺寸无效。', 'The luma frame dimensions are invalid.'),
    'camera.luma_raw_frame_size_overflow': message('灰度画面尺寸过大，无法计算数据长度。', 'The luma frame is too large to size.'),
    'camera.luma_raw_buffer_size_overflow': message('灰度画面缓冲区过大，无法计算长度。', 'The luma frame buffer is too large to size.'),
    'camera.luma_raw_buffer_too_large': message('灰度画面数据超过允许的大小。', 'The luma frame data exceeds the allowed size.'),
    'camera.raw_frame_read_failed': message('读取原始画面文件失败：{path}（{error}）', 'Failed to read the raw frame file {path}: {error}'),
    'camera.raw_frame_size_mismatch': message('原始画面文件大小不符：{path}，期望 {expected}，实际 {actual}。',
      'Raw frame file size mismatch: {path}, expected {expected}, got {actual}.'),
    'camera.raw_frame_changed': message('读取过程中原始画面文件发生变化：期望 {expected}，实际 {actual}。',
      'The raw frame file changed while reading: expected {expected}, got {actual}.'),
    'camera.thumbnail_invalid_size': message('缩略图尺寸无效。', 'The thumbnail size is invalid.'),
    'camera.thumbnail_size_overflow': message('缩略图尺寸过大，无法计算数据长度。', 'The thumbnail is too large to size.'),
    'camera.thumbnail_too_large': message('缩略图 {width}×{height} 过大，最多 {max_pixels} 像素。',
      'The thumbnail {width}×{height} is too large: at most {max_pixels} pixels.'),
    'camera.thumbnail_length_mismatch': message('缩略图数据长度不符：期望 {expected}，实际 {actual}。',
      'Thumbnail data length mismatch: expected {expected}, got {actual}.'),
    'camera.zip_input_empty': message('没有可打包的文件。', 'There are no files to zip.'),
    'camera.zip_entry_name_too_long': message('打包文件名过长：{name}', 'Zip entry name is too long: {name}'),
    'camera.zip_entry_too_large': message('打包文件过大：{name}', 'Zip entry is too large: {name}'),

    // bridge
    'bridge.call_failed': message('相机 SDK 调用失败（错误码 {code}）。', 'Camera SDK call failed (code {code}).'),
    'bridge.call_failed_with_message': message('相机 SDK 调用失败：{message}（错误码 {code}）',
      'Camera SDK call failed: {message} (code {code})'),
    'bridge.library_unavailable': message('无法加载相机 SDK 桥接库：{path}（{detail}）。请重新安装应用。',
      'Could not load the camera SDK bridge {path}: {detail}. Reinstall the app.'),
    'bridge.function_unavailable': message('相机 SDK 桥接库缺少函数 {function}（{detail}）。请重新安装应用。',
      'The camera SDK bridge lacks the function {function}: {detail}. Reinstall the app.'),

    // capture
    'capture.pc_not_ready': message('PC 端未就绪，无法开始采集。', 'The PC is not ready to start capture.'),
    'capture.state_not_allowed': message('当前状态不允许开始采集。', 'Capture cannot start in the current state.'),
    'capture.cancelled': message('采集已取消。', 'Capture was cancelled.'),
    'capture.timeout': message('采集超时，请检查投影端与相机后重试。',
      'The capture timed out. Check the projector side and the cameras, then retry.'),
    'capture.wait_timeout': message('等待投影端响应超时，请检查投影端连接。',
      'Timed out waiting for the projector side. Check the projector connection.'),
    'capture.session_busy': message('已有采集任务正在进行（{owner}），请先结束当前任务。',
      'Another capture is already running ({owner}). Finish it first.'),
    'capture.projector_queue_empty': message('没有可用的投影仪，请确认投影端已就绪。',
      'No projector is available. Make sure the projector side is ready.'),
    'capture.projector_ids_empty': message('投影仪列表为空，请确认投影端已就绪。',
      'The projector list is empty. Make sure the projector side is ready.'),
    'capture.projector_ids_duplicated': message('投影仪列表中有重复的投影仪。', 'The projector list names a projector more than once.'),
    'capture.device_ids_empty': message('请至少选择一台参与采集的相机。', 'Select at least one camera for the capture.'),
    'capture.device_ids_duplicated': message('参与采集的相机有重复。', 'The capture lists a camera more than once.'),
    'capture.sampling_device_id_missing': message('采样设备 ID 为空。', 'A sampling device id is empty.'),
    'capture.unknown_device': message('未知的相机：{device_id}', 'Unknown camera: {device_id}'),
    'capture.unsupported_mode': message('不支持的采集模式：{mode}', 'Unsupported capture mode: {mode}'),
    'capture.invalid_path_segment': message('项目、位置或设备标识含有不能用作路径的字符，无法保存采集结果。',
      'A project, location or device id contains characters that cannot be used in a path, so the capture cannot be saved.'),
    'capture.gamma_black_timeout': message('等待投影端黑场就绪超时，请检查投影端连接。',
      'Timed out waiting for the projector to show black. Check the projector connection.'),
    'capture.gamma_black_failed': message('投影仪 {projector_id} 黑场切换失败：{error}',
      'Projector {projector_id} failed the black pattern: {error}'),
    'capture.show_pattern_timeout': message('等待投影仪显示第 {index} 张条纹超时。',
      'Timed out waiting for the projector to show pattern {index}.'),
    'capture.show_pattern_failed': message('投影仪 {projector_id} 显示第 {index} 张条纹失败：{error}',
      'Projector {projector_id} failed to show pattern {index}: {error}'),
    'capture.pattern_end_timeout': message('等待投影仪 {projector_id} 结束条纹显示超时。',
      'Timed out waiting for projector {projector_id} to finish the pattern sequence.'),
    'capture.exposure_read_failed': message('读取相机曝光失败（{error}），无法执行视频录制模式：结构光条纹需要 {required_fps}FPS。',
      'Failed to read the camera exposure ({error}). Video recording mode needs {required_fps} FPS for the structured-light patterns.'),
    'capture.exposure_too_high': message('相机曝光过高（{exposure_ms}ms），最高只能达到 {supported_fps}FPS，无法满足结构光条纹所需的 {required_fps}FPS，不能执行视频录制模式。请将曝光调整到 {max_exposure_ms}ms 以内。',
      'Camera exposure is too high ({exposure_ms} ms); it only reaches {supported_fps} FPS, below the {required_fps} FPS the structured-light patterns need. Lower the exposure to {max_exposure_ms} ms or less.'),
    'capture.exposure_invalid': message('相机曝光无效（{exposure_ms}ms），无法满足结构光条纹所需的 {required_fps}FPS，不能执行视频录制模式。',
      'Camera exposure is invalid ({exposure_ms} ms), so it cannot reach the {required_fps} FPS the structured-light patterns need.'),
    'capture.spill_failed': SPILL_FAILED,
    'capture.spill_writer_missing': message('采集数据写入器缺失，采集终止。', 'The capture data writer is missing, so the capture stopped.'),
    'capture.camera_warmup_failed': message('相机预热失败：{error}', 'Camera warm-up failed: {error}'),
    'capture.frame_capture_failed': message('投影仪 {projector_id} 图案序号 {index} 取帧失败：{error}',
      'Projector {projector_id}, pattern index {index}: frame capture failed: {error}'),
    'capture.image_count_mismatch': message('图片数量不符：期望 {expected}，实际 {actual}。',
      'Image package count mismatch: expected {expected}, got {actual}.'),
    'capture_workflow.spill_failed': SPILL_FAILED,

    // controlled photo
    'controlled_photo.invalid_counts': message('受控拍照的投影仪或图片数量无效。', 'Controlled photo received invalid projector or image counts.'),
    'controlled_photo.session_inactive': message('当前没有进行中的受控拍照。', 'No controlled photo session is active.'),
    'controlled_photo.device_ids_invalid': message('受控拍照的相机列表无效。', 'Controlled photo received an invalid camera list.'),
    'controlled_photo.envelope_invalid': message('受控拍照消息格式无效。', 'The controlled photo message is malformed.'),
    'controlled_photo.missing_projector_id': message('受控拍照消息缺少投影仪编号。', 'The controlled photo message has no projector id.'),
    'controlled_photo.missing_index': message('受控拍照消息缺少条纹序号。', 'The controlled photo message has no pattern index.'),
    'controlled_photo.missing_camera_lease': message('受控拍照未取得相机 {device_id} 的占用。',
      'Controlled photo could not acquire camera {device_id}.'),
    'controlled_photo.spill_writer_missing': message('受控拍照的数据写入器缺失。', 'The controlled photo data writer is missing.'),
    'controlled_photo.unit_already_finished': message('该受控拍照单元已完成，不能再写入画面。',
      'This controlled photo unit is already finished and takes no more frames.'),

    // auto exposure
    'auto_exposure.inconsistent_input_vectors': message('自动曝光的输入数据不一致。', 'The auto exposure inputs are inconsistent.'),
    'auto_exposure.brightness_out_of_range': message('采集亮度必须在 0.2 到 1.0 之间。', 'Capture brightness must be between 0.2 and 1.0.'),
    'auto_exposure.no_camera_devices': message('没有可用于自动曝光的相机。', 'No cameras are available for auto exposure.'),
    'auto_exposure.no_supported_cameras': message('没有支持自动曝光的相机。', 'No camera supports auto exposure.'),
    'auto_exposure.all_cameras_failed': message('所有相机的自动曝光均失败。', 'Auto exposure failed on every camera.'),
    'auto_exposure.no_ready_sampling_devices': message('没有已就绪的采样相机，无法执行自动曝光。',
      'No ready sampling cameras are registered, so auto exposure cannot run.'),
    'auto_exposure.invalid_frame_metadata': message('自动曝光的画面信息无效。', 'Auto exposure received invalid frame metadata.'),
    'auto_exposure.frame_size_mismatch': message('黑场与白场画面尺寸不一致。', 'The black and white frames differ in size.'),
    'auto_exposure.combined_mask_failed': message('无法找到被投影照亮的区域，请确认投影覆盖相机画面。',
      'No area lit by the projection was found. Make sure the projection covers the camera view.'),
    'auto_exposure.representative_gray_failed': message('无法计算画面的代表灰度。', 'Could not compute a representative gray level.'),
    'auto_exposure.empty_histogram': message('画面直方图为空，无法估算曝光。', 'The frame histogram is empty, so exposure cannot be estimated.'),
    'auto_exposure.linear_fit_failed': message('曝光拟合失败，请调整场景后重试。', 'The exposure fit failed. Adjust the scene and retry.'),
    'auto_exposure.slope_too_small': message('画面亮度几乎不随曝光变化，无法估算曝光。',
      'Brightness barely changes with exposure, so exposure cannot be estimated.'),
    'auto_exposure.frame_buffer_too_small': message('画面数据长度不足：实际 {actual}，至少需要 {expected_min_len}。',
      'Frame buffer is too small: got {actual}, expected at least {expected_min_len}.'),
    'auto_exposure.mask_too_small': message('自动曝光的掩膜数据长度不足：实际 {actual}，至少需要 {expected_min_len}。',
      'The auto exposure mask is too short: got {actual}, expected at least {expected_min_len}.'),
    'auto_exposure.unsupported_frame_channels': message('不支持该图像的通道数：{channels}', 'Unsupported frame channel count: {channels}'),
    'auto_exposure.mqtt_wait_timeout': message('等待投影端 {action} 响应超时。',
      'Timed out waiting for the projector to acknowledge {action}.'),

    // preview
    'preview.invalid_frame_metadata': message('预览画面信息无效。', 'The preview frame metadata is invalid.'),
    'preview.frame_size_overflow': message('预览画面尺寸过大。', 'The preview frame is too large.'),
    'preview.frame_buffer_too_small': message('预览画面数据长度不足：实际 {actual}，至少需要 {expected_min_len}。',
      'The preview frame buffer is too small: got {actual}, expected at least {expected_min_len}.'),
    'preview.unsupported_channels': message('不支持该预览画面的通道数：{channels}', 'Unsupported preview channel count: {channels}'),
    'preview.first_frame_timeout': message('等待预览首帧超过 {timeout_ms}ms，请检查相机连接。',
      'No preview frame arrived within {timeout_ms} ms. Check the camera connection.'),

    // pipeline
    'pipeline.session_incomplete': message('采集管线会话信息不完整，请重新登录并选择项目。',
      'The capture pipeline session is incomplete. Sign in and select a project again.'),
    'pipeline.session_not_ready': message('采集管线会话未就绪，请先登录并选择项目。',
      'The capture pipeline session is not ready. Sign in and select a project first.'),
    'pipeline.recovery_in_progress': message('正在恢复采集管线，请稍后再开始采集。',
      'The capture pipeline is being recovered. Start the capture again in a moment.'),
    'pipeline.auth_expired': message('登录已过期，请重新登录后继续上传。', 'Sign-in expired. Sign in again to continue uploading.'),
    'pipeline.server_changed': message('服务器地址与上次会话不一致，请切换回原服务器后再上传。',
      'The server endpoint differs from the previous session. Switch back before uploading.'),
    'pipeline.server_changed_paused': message('服务器地址与上次会话不一致，上传已暂停。',
      'The server endpoint differs from the previous session. Uploads are paused.'),
    'pipeline.batch_cancelled': message('本批次采集已取消，结果不会上传。', 'This capture batch was cancelled and will not be uploaded.'),
    'pipeline.encoder_unavailable': message('编码服务不可用，请重启应用。', 'The encoder is unavailable. Restart the app.'),
    'pipeline.uploader_unavailable': message('上传服务不可用，请重启应用。', 'The uploader is unavailable. Restart the app.'),
    'pipeline.paused_auth': message('登录已过期，上传已暂停。', 'Sign-in expired. Uploads are paused.'),
    'pipeline.paused_env': message('服务器环境不一致，上传已暂停。', 'The server environment changed. Uploads are paused.'),
    'pipeline.busy_clearing_cache': message('正在清除采集缓存，请稍后重试。', 'The capture cache is being cleared. Try again shortly.'),
    'pipeline.clear_cache_needs_confirm': message('仍有 {count} 个未上传任务，清空会丢失数据，请再次确认。',
      '{count} items are still waiting to upload. Clearing now loses that data, so please confirm again.'),
    'pipeline.capture_incomplete': message('采集尚未完成，无法处理该采集单元。', 'The capture is incomplete, so the unit cannot be processed.'),
    'pipeline.interrupted_before_durable': message('采集在数据写入磁盘前中断，结果已丢弃。',
      'The capture was interrupted before its data reached the disk and was discarded.'),
    'pipeline.raw_file_missing': message('原始画面文件不存在。', 'The raw frame file is missing.'),
    'pipeline.manifest_path_invalid': message('清单文件路径无效。', 'The manifest path is invalid.'),
    'pipeline.unit_missing_raw_path': message('采集单元缺少原始画面文件路径。', 'The pipeline unit has no raw frame path.'),
    'pipeline.unknown_unit': message('未知的采集单元：{unit_id}', 'Unknown pipeline unit: {unit_id}'),
    'pipeline.unit_disappeared': message('采集单元已不存在：{unit_id}', 'The pipeline unit no longer exists: {unit_id}'),
    'pipeline.unit_not_retryable': message('采集单元 {unit_id} 当前状态为 {state}，无法重试。',
      'Pipeline unit {unit_id} is {state} and cannot be retried.'),
    'pipeline.unit_frames_complete': message('采集单元 {unit_id} 已收齐全部 {count} 帧。',
      'Pipeline unit {unit_id} already has all {count} frames.'),
    'pipeline.frame_size_overflow': message('画面尺寸过大，无法计算数据长度。', 'The frame is too large to size.'),
    'pipeline.frame_length_mismatch': message('采集单元 {unit_id} 的画面数据长度不符：期望 {expected}，实际 {actual}。',
      'Frame data length mismatch for {unit_id}: expected {expected}, got {actual}.'),
    'pipeline.raw_frame_size_mismatch': message('原始画面文件大小不符：期望 {expected}，实际 {actual}。',
      'Raw frame file size mismatch: expected {expected}, got {actual}.'),
    'pipeline.raw_frame_read_failed': message('读取原始画面失败：{error}', 'Failed to read the raw frame: {error}'),
    'pipeline.raw_frame_stat_failed': message('读取原始画面信息失败：{path}（{error}）', 'Failed to stat the raw frame file {path}: {error}'),
    'pipeline.spill_writer_closed': message('落盘文件已关闭，无法继续写入。', 'The spill file is already closed.'),
    'pipeline.spill_create_failed': message('创建落盘文件失败：{path}（{error}）', 'Failed to create the spill file {path}: {error}'),
    'pipeline.spill_append_failed': message('写入落盘文件失败：{path}（{error}）', 'Failed to append to the spill file {path}: {error}'),
    'pipeline.spill_flush_failed': message('刷新落盘文件失败：{path}（{error}）', 'Failed to flush the spill file {path}: {error}'),
    'pipeline.spill_close_failed': message('关闭落盘文件失败：{path}（{error}）', 'Failed to close the spill file {path}: {error}'),
    'pipeline.spill_sync_failed': message('同步落盘文件失败：{path}（{error}）', 'Failed to sync the spill file {path}: {error}'),
    'pipeline.spill_stat_failed': message('读取落盘文件信息失败：{path}（{error}）', 'Failed to stat the spill file {path}: {error}'),
    'pipeline.spill_size_mismatch': message('落盘文件大小不符：{path}，期望 {expected}，实际 {actual}。',
      'Spill file size mismatch for {path}: expected {expected}, got {actual}.'),
    'pipeline.capture_dir_create_failed': message('创建采集目录失败：{path}（{error}）',
      'Failed to create the capture directory {path}: {error}'),
    'pipeline.dir_create_failed': message('创建管线目录失败：{path}（{error}）', 'Failed to create the pipeline directory {path}: {error}'),
    'pipeline.file_create_failed': message('创建文件失败：{path}（{error}）', 'Failed to create {path}: {error}'),
    'pipeline.file_write_failed': message('写入文件失败：{path}（{error}）', 'Failed to write {path}: {error}'),
    'pipeline.file_read_failed': message('读取文件失败：{path}（{error}）', 'Failed to read {path}: {error}'),
    'pipeline.file_sync_failed': message('同步文件失败：{path}（{error}）', 'Failed to sync {path}: {error}'),
    'pipeline.delete_failed': message('删除文件失败：{path}（{error}）', 'Failed to delete {path}: {error}'),
    'pipeline.rename_failed': message('重命名失败：{path} → {target}（{error}）', 'Failed to rename {path} to {target}: {error}'),
    'pipeline.disk_query_failed': message('查询磁盘空间失败：{path}（{error}）', 'Failed to query disk space for {path}: {error}'),
    'pipeline.disk_low_space': message('磁盘空间不足：需要 {needed_gib} GiB（含预留 {reserved_gib} GiB、历史待处理 raw {raw_gib} GiB / mp4 {mp4_gib} GiB），可用 {available_gib} GiB。',
      'Not enough disk space: {needed_gib} GiB required (including {reserved_gib} GiB reserved and {raw_gib} GiB raw / {mp4_gib} GiB mp4 pending), {available_gib} GiB available.'),
    'pipeline.data_dir_create_failed': message('数据目录不可写（无法创建 {path}）：{error}。请将软件安装到用户可写目录。',
      'The data directory is not writable (cannot create {path}): {error}. Install the app in a user-writable location.'),
    'pipeline.data_dir_write_failed': message('数据目录不可写（无法写入 {path}）：{error}。请将软件安装到用户可写目录。',
      'The data directory is not writable (cannot write {path}): {error}. Install the app in a user-writable location.'),
    'pipeline.encode_failed': message('编码失败：{error}', 'Encoding failed: {error}'),
    'pipeline.upload_failed': message('上传失败：{error}', 'Upload failed: {error}'),
    'pipeline.upload_paused': message('上传已暂停：{reason}', 'Uploads are paused: {reason}'),
    'pipeline.device_location_failed': message('device-location 记录失败：{error}',
      'Failed to submit the device-location record: {error}'),
    'pipeline.missing_upload_url': message('文件缺少上传地址：{file}', 'No upload URL was returned for {file}'),

    // upload: the upload client's numeric failures, then its network failures
    'upload.1001': message('上传文件列表为空。', 'The upload file list is empty.'),
    'upload.1002': PROJECT_ID_MISSING,
    'upload.1003': message('缺少采集位置 ID。', 'The capture location id is missing.'),
    'upload.1004': message('缺少采样设备 ID。', 'The sampling device id is missing.'),
    'upload.1005': message('缺少采样设备名称。', 'The sampling device name is missing.'),
    'upload.2001': message('无法创建上传地址请求。', 'Could not prepare the upload URL request.'),
    'upload.2002': message('请求上传地址时网络连接失败。请检查网络，然后点击“重试失败单元”。',
      'The upload URL request could not be sent. Check the network, then press "Retry failed units".'),
    'upload.2003': message('请求上传地址失败：服务器返回了错误状态。请稍后点击“重试失败单元”；仍失败请联系管理员。',
      'The upload URL request failed: the server answered with an error status. Press "Retry failed units" later; if it fails again, contact your administrator.'),
    'upload.2004': message('读取上传地址响应失败。', 'Failed to read the upload URL response.'),
    'upload.2005': message('上传地址响应格式无效。', 'The upload URL response is not valid JSON.'),
    'upload.2006': message('服务器拒绝了上传地址请求。请确认账号和项目后点击“重试失败单元”；仍失败请联系管理员。',
      'The server refused the upload URL request. Check the account and the project, then press "Retry failed units"; if it fails again, contact your administrator.'),
    'upload.2007': message('上传地址响应缺少必要字段。', 'The upload URL response is missing required fields.'),
    'upload.2008': message('服务器未返回部分文件的上传地址。', 'The server returned no upload URL for some files.'),
    'upload.3001': message('无法确定程序目录，无法读取待上传文件。', 'The program folder is unknown, so the file to upload cannot be read.'),
    'upload.3002': message('读取待上传文件失败。', 'Failed to read the file to upload.'),
    'upload.3003': message('无法创建文件上传请求。', 'Could not prepare the file upload request.'),
    'upload.3004': message('上传文件时网络连接失败。请检查网络，然后点击“重试失败单元”。',
      'The file upload could not be sent. Check the network, then press "Retry failed units".'),
    'upload.3005': message('读取对象存储响应失败。', 'Failed to read the object storage response.'),
    'upload.3006': message('对象存储拒绝了文件上传（上传地址可能已过期，或没有写入权限）。请点击“重试失败单元”重新获取上传地址；仍失败请联系管理员。',
      'Object storage refused the file upload (the upload link may have expired, or writing is not allowed). Press "Retry failed units" to get a new link; if it fails again, contact your administrator.'),
    'upload.4001': message('提交采集位置失败。', 'Failed to submit the capture location.'),
    'upload.4002': message('无法创建采集位置请求。', 'Could not prepare the capture location request.'),
    'upload.4003': message('提交采集位置时网络连接失败，请检查网络。', 'The capture location request could not be sent. Check the network.'),
    'upload.4004': message('读取采集位置响应失败。', 'Failed to read the capture location response.'),
    'upload.4005': message('提交采集位置失败：服务器返回了错误状态。',
      'The capture location request failed: the server answered with an error status.'),
    'upload.4006': message('采集位置响应格式无效。', 'The capture location response is not valid JSON.'),
    'upload.4007': message('服务器拒绝了采集位置记录。', 'The server refused the capture location record.'),
    'upload.5001': message('上传任务异常结束，请重试。', 'The upload task ended abnormally. Try again.'),
    'upload.network_timeout': message('网络请求超时，请检查网络后重试。', 'The network request timed out. Check the network and retry.'),
    'upload.network_connect_failed': message('无法连接服务器，请检查网络或服务地址。',
      'Could not connect to the server. Check the network or the service endpoint.'),
    'upload.network_request_failed': message('网络请求失败，请检查网络后重试。', 'The network request failed. Check the network and retry.'),

    // mqtt
    'mqtt.broker_url_invalid': message('MQTT 服务地址无效。', 'The MQTT broker address is invalid.'),
    'mqtt.broker_host_unresolved': message('无法解析 MQTT 服务主机，请检查网络。', 'The MQTT broker host could not be resolved. Check the network.'),
    'mqtt.broker_host_invalid_for_tls': message('MQTT 服务主机名不能用于加密连接。', 'The MQTT broker host name cannot be used for TLS.'),
    'mqtt.string_too_long': message('MQTT 消息中的文本过长（{length} 字节）。', 'A text in the MQTT message is too long ({length} bytes).'),
    'mqtt.packet_too_large': message('MQTT 数据包过大（{length} 字节）。', 'The MQTT packet is too large ({length} bytes).'),
    'mqtt.packet_read_stalled': message('MQTT 数据包接收中断，请检查网络。', 'Receiving an MQTT packet stalled. Check the network.'),
    'mqtt.packet_write_stalled': message('MQTT 数据包发送受阻，请检查网络。', 'Sending an MQTT packet stalled. Check the network.'),
    'mqtt.connection_lost': message('与投影端的连接已断开（{error}）。请退出工作区后重新进入项目以重新连接。',
      'The link to the projectors is lost ({error}). Leave the workspace and enter the project again to reconnect.'),
    'mqtt.session_lost': message('与投影端的连接已断开，消息未发送。请退出工作区后重新进入项目以重新连接。',
      'The link to the projectors is lost, so nothing was sent. Leave the workspace and enter the project again to reconnect.'),
    'mqtt.too_many_projector_ids': message('{action} 消息列出的投影仪过多（{count} 个，最多 {limit} 个）。',
      'The {action} message lists too many projectors ({count}, at most {limit}).'),
    'mqtt.session_inactive': message('MQTT 会话未连接，请重新进入项目。', 'The MQTT session is not connected. Enter the project again.'),
    'mqtt.handshake_timeout': message('MQTT 连接握手超时，请检查网络。', 'The MQTT handshake timed out. Check the network.'),
    'mqtt.connection_rejected': message('MQTT 服务拒绝了连接（返回码 {return_code}）。',
      'The MQTT broker rejected the connection (return code {return_code}).'),
    'mqtt.projector_timeout': message('等待投影端响应超时，请检查投影端是否在线。',
      'The projector side did not answer in time. Check that it is online.'),
    'mqtt.protocol_version_mismatch': message('{action} 协议版本不一致：期望 {expected}，实际 {actual}。',
      '{action} protocol version mismatch: expected {expected}, got {actual}.'),
    'mqtt.missing_data_object': message('{action} 指令缺少 data 字段。', 'The {action} command is missing its data object.'),
    'mqtt.missing_business_username': message('缺少业务用户名，无法连接 MQTT。', 'The business user name is missing, so MQTT cannot connect.'),
    'mqtt.invalid_business_username': message('业务用户名含有不允许的字符，无法连接 MQTT。',
      'The business user name contains characters that are not allowed, so MQTT cannot connect.'),
    'mqtt.missing_project_id': PROJECT_ID_MISSING,
    'mqtt.invalid_project_id': message('项目 ID 含有不允许的字符，无法连接 MQTT。',
      'The project id contains characters that are not allowed, so MQTT cannot connect.'),
    'mqtt.missing_broker_uri': message('缺少 MQTT 服务地址。', 'The MQTT broker address is missing.'),
    'mqtt.missing_username': message('缺少 MQTT 用户名。', 'The MQTT user name is missing.'),
    'mqtt.missing_password': message('缺少 MQTT 密码。', 'The MQTT password is missing.'),
    'mqtt.missing_client_id': message('缺少 MQTT 客户端 ID。', 'The MQTT client id is missing.'),
    'mqtt.missing_device_id': message('缺少设备 ID。', 'The device id is missing.'),
    'mqtt.pattern_end_missing_projector_id': message('条纹结束消息缺少投影仪编号。', 'The pattern-end message has no projector id.'),
    'mqtt.pattern_end_projector_out_of_range': message('条纹结束消息的投影仪编号超出范围。',
      'The pattern-end message names a projector out of range.'),
    'mqtt.show_pattern_missing_index': message('条纹显示消息缺少序号。', 'The show-pattern message has no index.'),
    'mqtt.show_pattern_index_out_of_range': message('条纹显示消息的序号超出范围。', 'The show-pattern index is out of range.'),
    'mqtt.show_example_missing_projector_ids': message('示例条纹消息缺少投影仪列表。', 'The pattern example message has no projector ids.'),
    'mqtt.show_example_invalid_projector_ids': message('示例条纹消息的投影仪列表无效。',
      'The pattern example message has invalid projector ids.'),
    'mqtt.show_example_projector_ids_out_of_range': message('示例条纹消息的投影仪编号超出范围。',
      'The pattern example message names a projector out of range.'),
    'mqtt.show_example_missing_index': message('示例条纹消息缺少序号。', 'The pattern example message has no index.'),
    'mqtt.show_example_index_out_of_range': message('示例条纹消息的序号超出范围。', 'The pattern example index is out of range.'),
    'mqtt.unexpected_packet_after_connect': message('MQTT 连接后收到意外的数据包。',
      'The MQTT broker sent an unexpected packet after connecting.'),
    'mqtt.unexpected_packet_after_subscribe': message('MQTT 订阅后收到意外的数据包。',
      'The MQTT broker sent an unexpected packet after subscribing.'),
    'mqtt.invalid_remaining_length': message('MQTT 数据包长度无效。', 'An MQTT packet has an invalid length.'),
    'mqtt.invalid_connack': message('MQTT 连接应答无效。', 'The MQTT connection acknowledgement is invalid.'),
    'mqtt.invalid_publish': message('收到无效的 MQTT 消息。', 'An invalid MQTT message was received.'),
    'mqtt.invalid_publish_topic': message('MQTT 消息主题无效。', 'An MQTT message has an invalid topic.'),
    'mqtt.invalid_publish_packet_id': message('MQTT 消息编号无效。', 'An MQTT message has an invalid packet id.'),
    'mqtt.invalid_publish_topic_utf8': message('MQTT 消息主题不是有效的 UTF-8 文本。', 'An MQTT message topic is not valid UTF-8.'),

    // app
    'app.exe_dir_unresolved': message('无法确定程序所在目录。', 'The program folder could not be determined.'),
    'app.open_url_failed': message('无法打开链接：{url}', 'Could not open the link: {url}'),
    'app.output_path_empty': message('输出路径为空。', 'The output path is empty.'),
    'app.unsupported_url_scheme': message('只允许打开 http 或 https 链接。', 'Only http and https links can be opened.'),
    'app.invalid_url': message('链接无效：不能含有空格或控制字符。', 'The link is invalid: it must not contain spaces or control characters.'),

    // app update
    'app_update.invalid_endpoint': message('更新地址无效：{detail}', 'Invalid update endpoint: {detail}'),
    'app_update.configure_endpoint_failed': message('配置更新地址失败：{detail}', 'Failed to configure the update endpoint: {detail}'),
    'app_update.configure_auth_failed': message('配置更新鉴权请求头失败：{detail}',
      'Failed to configure the update authorization header: {detail}'),
    'app_update.initializer_failed': message('初始化更新器失败：{detail}', 'Failed to initialize the updater: {detail}'),
    'app_update.check_failed': message('无法获取更新信息，请检查网络连接后重试。',
      'Could not get the update information. Check the network connection and try again.'),
    'app_update.download_failed': message('更新包下载或安装未完成，程序保持原样。请检查网络和磁盘空间后重试。',
      'The update could not be downloaded or installed, so the program is unchanged. Check the network and the free disk space, then try again.'),
    'app_update.signature_refused': message('更新包签名校验未通过，已拒绝安装，程序保持原样。请联系管理员确认更新来源。',
      'The update package failed its signature check and was not installed, so the program is unchanged. Ask your administrator to confirm the update source.'),
    'app_update.restart_failed': message('更新已安装，但程序未能自动重新启动。请手动启动程序。',
      'The update was installed, but the program could not restart by itself. Start it again by hand.'),

    // internal
    'internal.state_poisoned': message('内部状态异常，请重启应用后重试。', 'Internal state error. Restart the app and try again.'),
  });

  function isSupported(language) {
    return SUPPORTED.indexOf(language) !== -1;
  }

  function storage() {
    try {
      return global.localStorage || null;
    } catch (_) {
      return null;
    }
  }

  function initialLanguage() {
    try {
      const stored = storage() && storage().getItem(STORAGE_KEY);
      if (isSupported(stored)) return stored;
    } catch (_) {
      // Unreadable storage: the browser's language decides.
    }
    let browserLanguage = '';
    try {
      browserLanguage = String((global.navigator && global.navigator.language) || '');
    } catch (_) {
      browserLanguage = '';
    }
    return browserLanguage.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US';
  }

  let language = initialLanguage();

  function translate(source) {
    const text = source === undefined || source === null ? '' : String(source);
    if (language === SOURCE_LANGUAGE || text.trim() === '') return text;
    const phrase = text.trim();
    if (hasOwn(exact, phrase)) return text.replace(phrase, () => exact[phrase]);
    let result = text;
    for (const [pattern, english] of replacements) result = result.replace(pattern, english);
    for (const [chinese, english] of phrasesByLength) {
      if (result.indexOf(chinese) !== -1) result = result.split(chinese).join(english);
    }
    return result;
  }

  function paramText(value) {
    if (typeof value === 'string') return value;
    if (value !== null && typeof value === 'object') {
      try {
        const json = JSON.stringify(value);
        if (typeof json === 'string') return json;
      } catch (_) {
        // A record that cannot be written shows in its plain form.
      }
    }
    try {
      return String(value);
    } catch (_) {
      return '';
    }
  }

  // The program names who holds the capture session or a camera by its internal owner names
  // (capture.session_busy, camera.busy); the operator reads what that work is.
  const SESSION_OWNER = message('图片或视频采集', 'an image or video capture');
  const AUTO_EXPOSURE_OWNER = message('自动曝光', 'auto exposure');
  const CONTROLLED_OWNER = message('受控采集', 'a controlled capture');
  const OWNER_NAMES = Object.freeze({
    Manual: SESSION_OWNER,
    manual_capture: SESSION_OWNER,
    AutoExposure: AUTO_EXPOSURE_OWNER,
    auto_exposure: AUTO_EXPOSURE_OWNER,
    ControlledPhoto: CONTROLLED_OWNER,
    controlled_photo: CONTROLLED_OWNER,
    preview: message('实时预览', 'the live preview'),
  });

  function ownerText(value) {
    if (typeof value !== 'string' || !hasOwn(OWNER_NAMES, value)) return paramText(value);
    const entry = OWNER_NAMES[value];
    return entry[language] || entry['en-US'];
  }

  function hasCode(code) {
    return typeof code === 'string' && hasOwn(errors, code);
  }

  function error(code, params) {
    if (!hasCode(code)) return '';
    const entry = errors[code];
    const template = entry[language] || entry['en-US'];
    const values = params !== null && typeof params === 'object' ? params : {};
    // A parameter that is absent (or holds nothing) leaves its placeholder visible.
    return template.replace(/\{([A-Za-z0-9_]+)\}/g, (placeholder, name) => {
      if (!hasOwn(values, name) || values[name] === undefined || values[name] === null) return placeholder;
      return name === 'owner' ? ownerText(values[name]) : paramText(values[name]);
    });
  }

  // ---- The document -------------------------------------------------------------------------

  // Sources as first seen, per node; weak, so that a node that leaves the document is not kept.
  const textSources = new WeakMap();
  const attributeSources = new WeakMap();
  let applying = false;
  let observer = null;

  const hasDocument = () => typeof global.document !== 'undefined' && global.document !== null;
  const TEXT_NODE = 3;
  const ELEMENT_NODE = 1;

  function insideSkippedSubtree(node) {
    let element = node.nodeType === ELEMENT_NODE ? node : node.parentElement;
    while (element) {
      if (element.hasAttribute && element.hasAttribute(SKIP_ATTRIBUTE)) return true;
      element = element.parentElement;
    }
    return false;
  }

  function localizeText(node) {
    if (!textSources.has(node)) {
      if (node.data.trim() === '') return;
      textSources.set(node, node.data);
    }
    const target = translate(textSources.get(node));
    if (node.data !== target) node.data = target;
  }

  function localizeAttributes(element) {
    let sources = attributeSources.get(element);
    for (const name of TRANSLATED_ATTRIBUTES) {
      const value = element.getAttribute(name);
      if (value === null || value === '') continue;
      if (!sources) {
        sources = Object.create(null);
        attributeSources.set(element, sources);
      }
      if (!(name in sources)) sources[name] = value;
      const target = translate(sources[name]);
      if (value !== target) element.setAttribute(name, target);
    }
  }

  function localizeNode(node) {
    if (node.nodeType === TEXT_NODE) {
      localizeText(node);
    } else if (node.nodeType === ELEMENT_NODE) {
      if (node.hasAttribute(SKIP_ATTRIBUTE)) return;
      localizeAttributes(node);
      for (const child of Array.from(node.childNodes)) localizeNode(child);
    }
  }

  function observe() {
    if (observer && global.document.body) {
      observer.observe(global.document.body, { childList: true, subtree: true, characterData: true });
    }
  }

  function markSwitcher() {
    for (const button of global.document.querySelectorAll('[data-language]')) {
      const active = button.getAttribute('data-language') === language;
      button.classList.toggle('active', active);
      button.setAttribute('aria-pressed', active ? 'true' : 'false');
    }
  }

  function applyLanguage() {
    if (!hasDocument() || !global.document.body || applying) return;
    applying = true;
    if (observer) observer.disconnect();
    try {
      global.document.documentElement.setAttribute('lang', language);
      localizeNode(global.document.body);
      markSwitcher();
    } finally {
      applying = false;
      observe();
    }
    global.document.dispatchEvent(new global.CustomEvent(LANGUAGE_EVENT, { detail: { language } }));
  }

  // Texts that scripts write later are localized as they arrive; a name inside a skipped subtree
  // stays as written, whichever way it got there.
  function onMutations(records) {
    if (applying) return;
    applying = true;
    observer.disconnect();
    try {
      // A changed text node takes its new text as its source; all new sources are read before
      // anything is written, so a node seen twice never takes our own translation as its source.
      const changed = new Set();
      const added = [];
      for (const record of records) {
        if (record.type === 'characterData') changed.add(record.target);
        else if (record.type === 'childList') added.push(...record.addedNodes);
      }
      const live = (node) => node.isConnected && !insideSkippedSubtree(node);
      const changedLive = Array.from(changed).filter(live);
      for (const node of changedLive) textSources.set(node, node.data);
      for (const node of added) if (live(node)) localizeNode(node);
      for (const node of changedLive) localizeText(node);
    } finally {
      applying = false;
      observe();
    }
  }

  function setLanguage(next) {
    if (!isSupported(next)) return;
    language = next;
    try {
      const store = storage();
      if (store) store.setItem(STORAGE_KEY, next);
    } catch (_) {
      // Storage that cannot be written only means the choice is not kept.
    }
    applyLanguage();
  }

  function start() {
    for (const button of global.document.querySelectorAll('[data-language]')) {
      button.addEventListener('click', () => setLanguage(button.getAttribute('data-language')));
    }
    if (typeof global.MutationObserver === 'function') observer = new global.MutationObserver(onMutations);
    applyLanguage();
  }

  global.AppI18n = Object.freeze({
    t: translate,
    error,
    hasCode,
    setLanguage,
    getLanguage: () => language,
    applyLanguage,
    SUPPORTED,
    STORAGE_KEY,
    exact,
    replacements,
    errors,
  });
  global.t = translate;

  if (hasDocument()) {
    if (global.document.readyState === 'loading') {
      global.document.addEventListener('DOMContentLoaded', start, { once: true });
    } else {
      start();
    }
  }
})(typeof window !== 'undefined' ? window : globalThis);
