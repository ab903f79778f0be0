// The settings page's tabs, in the order it shows them; an unknown tab in
// the address shows the first one.
export const settingsTabs = ['providers', 'ocr', 'transcription', 'knowledge', 'semantic', 'memory', 'style', 'ai-workspaces', 'external', 'beta', 'data', 'update'] as const;
export type SettingsTab = (typeof settingsTabs)[number];

export function shownSettingsTab(param: unknown): SettingsTab {
  return (settingsTabs as readonly string[]).includes(String(param)) ? (param as SettingsTab) : settingsTabs[0];
}
