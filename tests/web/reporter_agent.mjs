// The fake model scripted as the case overview reporter's agent, for the
// tests that run the real program on a real folder: it lists the case's
// materials, reads the first one it is given, hands in a realistic Chinese
// overview report (a loan dispute between 王五 and 赵六, in the formats the
// report parsers read) and ends with a short reply. Requests without the
// reporter's write tool (a provider check) get the plain short text.

// One catalogue row per file name, as the reporter writes them.
function catalogRow(name) {
  let kind = '证据';
  let stance = '我方';
  let line = '原告提交的证据材料。';
  if (name.includes('起诉状')) {
    kind = '诉讼文书';
    line = '原告起诉状，载明诉讼请求与事实理由。';
  }
  if (name.includes('借条')) line = '被告出具的借条原件扫描件。';
  if (name.includes('摘要')) {
    kind = '工作材料';
    stance = '中立';
    line = '承办律师整理的案情摘要。';
  }
  const base = name.includes('.') ? name.slice(0, name.lastIndexOf('.')) : name;
  return `| ${name} | ${base} | ${kind} | 书证 | ${stance} | ${line} |\n`;
}

export function realisticOverviewReport(catalogFileNames = ['起诉状.pdf', '借条扫描.pdf', '案情摘要.txt']) {
  return (
  '# 王五诉赵六民间借贷纠纷案件总览\n' +
  '\n' +
  '## 一、案件要素\n' +
  '\n' +
  '- 案由：民间借贷纠纷\n' +
  '- 审判案号：（2026）京0105民初1234号\n' +
  '- 执行案号：\n' +
  '- 受理法院/承办机关：北京市朝阳区人民法院\n' +
  '- 案件类型：民事\n' +
  '- 案件领域：民商事\n' +
  '- 当前程序阶段：一审\n' +
  '- 案件状态：待开庭\n' +
  '- 我方代理立场：原告\n' +
  '- 委托人：王五\n' +
  '- 对方当事人：赵六\n' +
  '- 诉讼金额：100000元\n' +
  '- 立案日期：2026-03-02\n' +
  '- 预计结案日期：2026-09-30\n' +
  '- 承办法官：李明\n' +
  '- 备注：被告下落待核实，注意公告送达期限。\n' +
  '\n' +
  '## 二、当事人\n' +
  '\n' +
  '| 角色 | 姓名 | 其他身份 | 电话 | 邮箱 | 证件号 | 地址 | 我方 |\n' +
  '| --- | --- | --- | --- | --- | --- | --- | --- |\n' +
  '| 原告 | 王五 | 出借人 | 13800000001 |  |  | 北京市朝阳区建国路1号 | 是 |\n' +
  '| 被告 | 赵六 | 借款人 | 13900000002 |  |  | 北京市海淀区中关村大街2号 | 否 |\n' +
  '| 承办法官 | 李明 |  | 010-65000000 |  |  | 北京市朝阳区人民法院 |  |\n' +
  '\n' +
  '## 三、争议焦点与事实\n' +
  '\n' +
  '被告于2025年1月向原告借款十万元，出具借条一张，约定2025年12月31日前归还本金及年利率6%的利息，' +
  '至今分文未还。争议焦点在于借款是否实际交付以及利息约定是否有效。\n' +
  '\n' +
  '## 四、收费\n' +
  '\n' +
  '### 收费\n' +
  '\n' +
  '| 项目 | 金额 | 收费时间 | 收据号 | 备注 |\n' +
  '| --- | --- | --- | --- | --- |\n' +
  '| 代理费 | 8000元 | 2026-03-01 | SF-2026-031 | 一审阶段 |\n' +
  '\n' +
  '## 五、时间轴\n' +
  '\n' +
  '| 事件 | 日期 | 说明 | 到期日 |\n' +
  '| --- | --- | --- | --- |\n' +
  '| 出具借条 | 2025-01-15 | 被告出具借条 |  |\n' +
  '| 立案 | 2026-03-02 | 朝阳法院受理 |  |\n' +
  '| 举证期限届满 | 2026-04-15 | 逾期举证可能不被采纳 | 2026-04-15 |\n' +
  '\n' +
  '## 六、办案建议\n' +
  '\n' +
  '建议尽快申请财产保全，并补充银行转账记录证明借款实际交付。\n' +
  '\n' +
  '### 材料目录\n' +
  '\n' +
  '| 文件名 | 显示名 | 归类 | 材料性质 | 立场 | 一句话说明 |\n' +
  '| --- | --- | --- | --- | --- | --- |\n' +
    catalogFileNames.map(catalogRow).join('') +
  '\n' +
  '## 七、可投影记录\n' +
  '\n' +
  '### 联系人\n' +
  '\n' +
  '| role | name | aliases | phone | email | id_no | address | is_our_side |\n' +
  '| --- | --- | --- | --- | --- | --- | --- | --- |\n' +
  '| 原告 | 王五 | 出借人 | 13800000001 |  |  | 北京市朝阳区建国路1号 | true |\n' +
  '| 被告 | 赵六 | 借款人 | 13900000002 |  |  | 北京市海淀区中关村大街2号 | false |\n' +
  '\n' +
  '### 收费\n' +
  '\n' +
  '| item | amount | charged_at | receipt_no | note |\n' +
  '| --- | --- | --- | --- | --- |\n' +
  '| 代理费 | 8000元 | 2026-03-01 | SF-2026-031 | 一审阶段 |\n' +
  '\n' +
  '### 时间轴\n' +
  '\n' +
  '| event | date | note | expires_at |\n' +
  '| --- | --- | --- | --- |\n' +
  '| 出具借条 | 2025-01-15 | 被告出具借条 |  |\n' +
  '| 立案 | 2026-03-02 | 朝阳法院受理 |  |\n' +
  '| 举证期限届满 | 2026-04-15 | 逾期举证可能不被采纳 | 2026-04-15 |\n' +
  '\n' +
  '### 案件要素\n' +
  '\n' +
  '| key | value |\n' +
  '| --- | --- |\n' +
  '| 案由 | 民间借贷纠纷 |\n' +
  '| 审判案号 | （2026）京0105民初1234号 |\n' +
  '| 执行案号 |  |\n' +
  '| 受理法院/承办机关 | 北京市朝阳区人民法院 |\n' +
  '| 案件类型 | 民事 |\n' +
  '| 案件领域 | 民商事 |\n' +
  '| 当前程序阶段 | 一审 |\n' +
  '| 案件状态 | 待开庭 |\n' +
  '| 我方代理立场 | 原告 |\n' +
  '| 委托人 | 王五 |\n' +
  '| 对方当事人 | 赵六 |\n' +
  '| 诉讼金额 | 100000元 |\n' +
  '| 立案日期 | 2026-03-02 |\n' +
  '| 预计结案日期 | 2026-09-30 |\n' +
  '| 承办法官 | 李明 |\n' +
  '| 备注 | 被告下落待核实，注意公告送达期限。 |\n'
  );
}

// The tool messages the request already carries, by the name of the call
// that asked for them.
export function toolResults(request) {
  const names = new Map();
  const results = new Map();
  for (const m of request.messages ?? []) {
    for (const c of m.tool_calls ?? []) names.set(c.id, c.function?.name);
    if (m.role === 'tool') {
      const content = typeof m.content === 'string' ? m.content : JSON.stringify(m.content ?? '');
      results.set(names.get(m.tool_call_id) ?? m.tool_call_id, content);
    }
  }
  return results;
}

// `respond` for startFakeModelServer. `report` is the Markdown handed in;
// `seenRounds` collects each reporter request's tool results (for checks).
export function reporterAgent({ report = realisticOverviewReport(), seenRounds = [] } = {}) {
  return (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    // The provider check's tools probe passes on the plain answer below.
    if (!tools.includes('write_case_overview_report')) return null;
    const done = toolResults(request);
    seenRounds.push(Object.fromEntries(done));
    if (!done.has('list_case_docs')) return { toolCalls: [{ id: 'call-list', name: 'list_case_docs', arguments: '{}' }] };
    if (!done.has('read_case_doc')) {
      const id = /"doc_id"\s*:\s*"([^"]+)"/.exec(done.get('list_case_docs'));
      if (!id) return { content: '没有可读的材料。' };
      return { toolCalls: [{ id: 'call-read', name: 'read_case_doc', arguments: JSON.stringify({ doc_id: id[1] }) }] };
    }
    if (!done.has('write_case_overview_report'))
      return { toolCalls: [{ id: 'call-write', name: 'write_case_overview_report', arguments: JSON.stringify({ markdown: report }) }] };
    return { content: '案件总览已写入。' };
  };
}
