// The key slots of the services that keep several API keys, as the
// settings pages show them.
export type KeySlot = {
  handle: string;
  revision: number;
  ordinal: number;
  label: string;
  secret_hint: string;
  state: string;
  secret_present: boolean;
  status: 'available' | 'exhausted' | 'invalid' | string;
};

// What a slot's state means to the lawyer.
export function slotStatusText(slot: Pick<KeySlot, 'status' | 'state'>): string {
  if (slot.status === 'available') return '可用';
  if (slot.status === 'exhausted') return '今日额度已用完，次日自动恢复';
  if (slot.state === 'reconnect_required') return 'Key 无效或已失效，请删除后重新添加';
  return '不可用';
}

// The name a slot is listed under: its label, else its place and the key's last characters.
export function slotTitle(slot: Pick<KeySlot, 'label' | 'ordinal' | 'secret_hint'>): string {
  const label = slot.label.trim();
  if (label) return label;
  return slot.secret_hint ? `Key ${slot.ordinal}（尾号 ${slot.secret_hint}）` : `Key ${slot.ordinal}`;
}
