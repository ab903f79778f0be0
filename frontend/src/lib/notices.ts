// The library's message box and short notices with their styles. Loaded on
// first use, so the start page does not wait for them.
import 'element-plus/es/components/message-box/style/css';
import 'element-plus/es/components/message/style/css';

export { ElMessage, ElMessageBox } from 'element-plus';
