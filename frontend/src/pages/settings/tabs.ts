// The settings page's tabs, in the order it shows them; an unknown tab in
// the address shows the first one.
export const settingsTabs = ['providers', 'ocr', 'knowledge', 'semantic', 'memory', 'style', 'export-identity', 'export-templates', 'ai-workspaces', 'external', 'firm-collab', 'devices', 'feishu', 'beta', 'data', 'update'] as const;
export type SettingsTab = (typeof settingsTabs)[number];

// 录音转文字 sits under 外部服务 (the program's messages send the lawyer
// there); its old address still leads to it.
const aliases: Record<string, SettingsTab> = { transcription: 'external' };

export function shownSettingsTab(param: unknown): SettingsTab {
  const asked = String(param);
  if (asked in aliases) return aliases[asked]!;
  return (settingsTabs as readonly string[]).includes(asked) ? (asked as SettingsTab) : settingsTabs[0];
}
