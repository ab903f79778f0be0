// What the feedback pages share: the ticket records as the back end answers
// them, reading picked images as the upload wants them, and the unread
// count the side bar shows.
import { ref } from 'vue';
import { invoke, listen } from '../../ipc';

export interface FeedbackAttachment {
  kind: 'diagnostic' | 'screenshot';
  filename: string;
  mime_type: string;
  storage_path: string;
  size_bytes: number;
}
export interface FeedbackMessage {
  id: string;
  ticket_id: string;
  sender: 'user' | 'author';
  body: string;
  created_at: string;
  attachments: FeedbackAttachment[];
}
export interface FeedbackTicket {
  id: string;
  installation_id: string;
  description_preview: string;
  status: string;
  created_at: string;
  updated_at: string;
  last_error: string | null;
  messages: FeedbackMessage[];
}
export interface ScreenshotInput {
  filename: string;
  mimeType: string;
  dataBase64: string;
}

export const NOT_CONFIGURED = '反馈上传未配置';
export const CONFIGURE_HINT =
  '本机没有配置反馈服务：在 settings.json 的 service_endpoints 里填写 hosted_backend_base_url 与 hosted_backend_client_key 后重启；也可以「另存为 MD」再用邮件发送。';

export const statusLabel = (s: string) =>
  ({ uploading: '发送中', open: '处理中', failed: '发送失败' } as Record<string, string>)[s] ?? s;

// The failure text and, when the report was kept as a file, its path.
export function splitSaved(text: string): { error: string; saved: string } {
  const at = text.lastIndexOf('|saved=');
  return at < 0 ? { error: text, saved: '' } : { error: text.slice(0, at), saved: text.slice(at + 7) };
}

export function readScreenshot(file: File): Promise<ScreenshotInput> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error);
    reader.onload = () => {
      const url = String(reader.result);
      resolve({ filename: file.name, mimeType: file.type, dataBase64: url.slice(url.indexOf(',') + 1) });
    };
    reader.readAsDataURL(file);
  });
}

// The newest maker reply of each ticket, as the seen watermark wants it.
export function newestReplies(tickets: FeedbackTicket[]): { ticket_id: string; seen_at: string }[] {
  const out: { ticket_id: string; seen_at: string }[] = [];
  for (const t of tickets) {
    const replies = t.messages.filter((m) => m.sender === 'author');
    if (replies.length) out.push({ ticket_id: t.id, seen_at: replies[replies.length - 1].created_at });
  }
  return out;
}

export const unreadReplies = ref(0);
let watching = false;
// The badge: read once, then from every "feedback-unread-changed".
export function watchUnreadReplies(): void {
  if (watching) return;
  watching = true;
  listen('feedback-unread-changed', (payload) => {
    if (typeof payload === 'number') unreadReplies.value = payload;
  });
  invoke<number>('count_unread_feedback_replies').then(
    (n) => (unreadReplies.value = n),
    () => undefined,
  );
}
