// The page's language layer. Every text of the page is written in Chinese; in English this script
// translates the document in place (text nodes and four attributes), keeps translating whatever
// the other scripts put into it later, and words the program's error codes from their catalogue.
// It loads before every other script but that catalogue (i18n-errors.js) and publishes `AppI18n`
// and `t`; it touches the document only once the document exists.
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
    '单帧预览': 'Single frame',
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
    '采集位置待登记': 'Capture locations waiting to be registered',
    '失败单元': 'Failed units',
    '有采集中断的单元待丢弃': 'Units of interrupted captures are waiting to be discarded',
    '采集中断': 'Capture interrupted',
    '采集被中断（例如程序被强制结束），帧数据不完整，无法重试，只能丢弃':
      'The capture was interrupted (the program was killed, for example): its frames are incomplete, so it cannot be retried, only discarded',
    '丢弃中断单元': 'Discard interrupted units',
    '已丢弃采集中断的单元': 'Units of interrupted captures discarded',
    '另一个程序正在使用采集管线': 'Another program is using the capture pipeline',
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
    '应用曝光失败：': 'Applying the exposure failed: ',
    '无法连接程序': 'Cannot reach the program',
    '程序暂未响应': 'The program is not answering yet',
    '程序已恢复响应': 'The program answers again',
    'ZanthoreCamera 程序暂未响应：它仍在运行，可能正忙。它一响应，本页就会恢复，无需重新启动。':
      'The ZanthoreCamera program is not answering yet: it is still running and may be busy. This page carries on as soon as it answers; there is no need to restart it.',
    '无法连接 ZanthoreCamera 程序：程序可能已退出。请重新启动程序，然后打开它显示的新地址。':
      'Cannot reach the ZanthoreCamera program; it may have ended. Start the program again, then open the new address it shows.',
    '程序已在其他标签页中打开：本页的实时连接已让给较新的标签页，本页其余功能照常可用。':
      'The program is open in other tabs: this tab\'s live connection went to a newer tab. Everything else here works as before.',
    '改由本页连接': 'Connect this tab instead',
    '任务用时': 'Task time',
    '请先登录后再检查更新': 'Sign in before checking for updates',
    '正在停止相机与后台服务...': 'Stopping cameras and background services...',
    '正在下载更新包...': 'Downloading update...',
    '下载完成，正在安装...': 'Download complete. Installing...',
    '正在重启程序...': 'Restarting the program...',
    '更新完成，程序已重新启动': 'Update complete. The program has restarted.',
    '程序已重新启动': 'The program has restarted.',
    '更新未进行：程序已重新启动，相机与后台服务已恢复可用':
      'The update did not take place: the program has restarted, and its cameras and services are available again.',
    '更新失败：程序已重新启动，相机与后台服务已恢复可用':
      'The update failed: the program has restarted, and its cameras and services are available again.',
    '提供此页面的程序没有响应': 'The program that served this page does not answer.',
    '此端口上的程序无法证明是提供此页面的程序，已不再向它发送任何内容':
      'The program on this port could not prove that it served this page; nothing more is sent to it.',
    '程序已重新启动，页面将重新开始': 'The program has restarted; the page starts over.',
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
    '离开工作区将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定离开吗？':
      'Leaving the workspace ends the current capture. Units already captured are kept and upload in the background; unfinished units are discarded. Leave anyway?',
    '进入其他项目将结束当前采集：已采集完成的单元会保留，待重新进入其所属项目后继续编码和上传；未完成的单元将被丢弃。确定进入吗？':
      'Opening another project ends the current capture. Units already captured are kept and go on encoding and uploading once their project is opened again; unfinished units are discarded. Open anyway?',
    '进入项目将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定进入吗？':
      'Opening the project ends the current capture. Units already captured are kept and upload in the background; unfinished units are discarded. Open anyway?',
    '无法确认程序中是否正在采集：若正在采集，进入项目将结束它，已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定进入吗？':
      'Could not tell whether the program is capturing. If it is, opening the project ends the capture: units already captured are kept and upload in the background; unfinished units are discarded. Open anyway?',
    '另一个页面已进入其他项目，本页的采集已结束：已采集完成的单元会保留，待重新进入本项目后继续编码和上传；未完成的单元已丢弃。':
      'Another tab opened another project, which ended this tab\'s capture. Units already captured are kept and go on encoding and uploading once this project is opened again; unfinished units were discarded.',
    '另一个页面已进入本项目，本页的采集已结束：已采集完成的单元会保留并在后台上传，未完成的单元已丢弃。':
      'Another tab opened this project, which ended this tab\'s capture. Units already captured are kept and upload in the background; unfinished units were discarded.',
    '另一个页面已离开程序的工作区，本页的采集已结束：已采集完成的单元会保留并在后台上传，未完成的单元已丢弃。':
      'Another tab left the program\'s workspace, which ended this tab\'s capture. Units already captured are kept and upload in the background; unfinished units were discarded.',
    '另一个页面已结束程序的上传会话，本页的采集已结束。':
      'Another tab ended the program\'s upload session, which ended this tab\'s capture.',
    '自动曝光已中途结束：本页已离开工作区，没有应用曝光。':
      'Auto exposure was ended on its way: this tab left the workspace, and no exposure was applied.',
    '进入项目': 'Open project',
    '重新进入项目': 'Enter the project again',
    '另一个页面已进入其他项目：程序的工作区已不是本页的项目，本页不能再采集。':
      'Another tab opened another project: the program\'s workspace is no longer this tab\'s project, and this tab can no longer capture.',
    '另一个页面已进入本项目：程序的工作区现由那个页面持有，本页不能再采集。':
      'Another tab opened this project: the program\'s workspace is held there now, and this tab can no longer capture.',
    '另一个页面已离开程序的工作区：本页已不在工作区中，不能再采集。':
      'Another tab left the program\'s workspace: this tab is no longer in it and can no longer capture.',
    '另一个页面已结束程序的上传会话：本页的上传已停止。':
      'Another tab ended the program\'s upload session: this tab\'s uploads have stopped.',
    '无法确认程序中是否正在采集：若正在采集，离开工作区将结束它，已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定继续吗？':
      'Could not tell whether the program is capturing. If it is, leaving the workspace ends the capture: units already captured are kept and upload in the background; unfinished units are discarded. Go on anyway?',
    '当前正在采集：本次采集正在写入的数据会保留，其余采集数据（含未上传）将全部删除，此操作不可恢复。确定清除吗？':
      'A capture is running. The data it is writing is kept; all other capture data, unuploaded included, will be deleted. This cannot be undone. Clear anyway?',
    '无法确认程序中是否正在采集：若正在采集，本次采集正在写入的数据会保留；其余采集数据（含未上传）将全部删除，此操作不可恢复。确定清除吗？':
      'Could not tell whether the program is capturing. If it is, the data that capture is writing is kept; all other capture data, unuploaded included, will be deleted. This cannot be undone. Clear anyway?',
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
    [/有\s*(\d+)\s*个已上传单元的采集位置尚未登记/g, '$1 uploaded units are waiting for their capture location to be registered'],
    [/有\s*(\d+)\s*个单元的采集被中断，无法重试，可丢弃/g, '$1 units were interrupted while being captured: they cannot be retried, only discarded'],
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
    [/采集失败：(.+)/g, (_, reason) => 'Capture failed: ' + translate(reason)],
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
    [/强制更新 v(.+) 将在当前的采集或录制结束后自动安装/g,
      'Mandatory update v$1 will be installed automatically once the current capture or recording has ended'],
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

  // The error codes' catalogue and the owner names come from i18n-errors.js; without it every coded
  // failure reads as the page's generic text.
  const catalogue = global.AppErrorCatalogue || {};
  const errors = catalogue.errors || Object.freeze({});
  const OWNER_NAMES = catalogue.ownerNames || Object.freeze({});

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
