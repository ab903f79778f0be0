import { describe, expect, it } from 'vitest';
import {
  checklistGaps,
  dirtyFieldsOf,
  editFormField,
  editedPaths,
  exportIdentityFirm,
  fieldLabel,
  keepEdits,
  loadPreviewPdf,
  keepFingerprints,
  mergeHints,
  missingRequired,
  otherFieldKeys,
  RETENTIONS,
  outlineFor,
  repeatedCursorText,
  sameCursor,
  volumeProgressText,
  type NearScanHint,
  type NearScanPrior,
  type SummaryDraft,
} from './archive';

function draftOf(over: Partial<SummaryDraft> = {}): SummaryDraft {
  return {
    lawFirm: '',
    formFields: {},
    identity: '',
    claimsAndResult: '',
    fileTimeline: '',
    issues: '',
    lessons: '',
    archiveNote: '',
    retention: 'long20',
    fieldNotes: {},
    ...over,
  };
}

describe('keepEdits', () => {
  it('puts the edited fields back over a fresh draft and takes the rest from it', () => {
    const current = draftOf({ issues: '律师写的', formFields: { court: '手改法院', cause: '旧案由' } });
    const fresh = draftOf({ issues: '新草稿', lessons: '新教训', formFields: { court: '北京市高级人民法院', cause: '买卖合同纠纷' }, aiNote: '本地' });
    const kept = keepEdits(fresh, current, new Set(['issues', 'formFields.court']));
    expect(kept.issues).toBe('律师写的');
    expect(kept.formFields.court).toBe('手改法院');
    expect(kept.formFields.cause).toBe('买卖合同纠纷');
    expect(kept.lessons).toBe('新教训');
    expect(kept.aiNote).toBe('本地');
    // The fresh draft itself is left as it came.
    expect(fresh.formFields.court).toBe('北京市高级人民法院');
  });

  it('keeps an edit that emptied a field, and a field the fresh draft lacks', () => {
    const current = draftOf({ formFields: { claim_amount: '', extra: '手填' } });
    const kept = keepEdits(draftOf({ formFields: { claim_amount: '100000' } }), current, new Set(['formFields.claim_amount', 'formFields.extra']));
    expect(kept.formFields).toEqual({ claim_amount: '', extra: '手填' });
  });

  it('keeps a typed field with its note and brings the identity lines in step', () => {
    const current = draftOf({ formFields: { lawyer: '李四', court: '手改法院' }, fieldNotes: { lawyer: '人工填写，已同步各表。' } });
    const fresh = draftOf({
      identity: '承办律师：张三\n承办机构：甲法院\n其他：不动',
      formFields: { lawyer: '张三', court: '甲法院' },
      fieldNotes: { lawyer: '来自本案委托合同', court: '来自总览' },
    });
    const kept = keepEdits(fresh, current, new Set(['formFields.lawyer', 'formFields.court']));
    expect(kept.fieldNotes).toEqual({ lawyer: '人工填写，已同步各表。', court: '人工填写，已同步各表。' });
    expect(kept.identity).toBe('承办律师：李四\n承办机构：手改法院\n其他：不动');
    // An identity the lawyer wrote is his.
    const own = keepEdits({ ...fresh, identity: '承办律师：张三' }, { ...current, identity: '承办律师：王五' },
      new Set(['formFields.lawyer', 'identity']));
    expect(own.identity).toBe('承办律师：王五');
  });

  it('fills an empty law firm from the export identity, never over a found or typed one', () => {
    const cases: { name: string; fresh: string; current: string; edited: string[]; firm: string; want: string }[] = [
      { name: 'empty firm, identity names one', fresh: '', current: '', edited: [], firm: ' 甲律师事务所 ', want: '甲律师事务所' },
      { name: 'blank firm counts as empty', fresh: '  ', current: '', edited: [], firm: '甲律师事务所', want: '甲律师事务所' },
      { name: 'a firm the draft found stays', fresh: '乙律师事务所', current: '', edited: [], firm: '甲律师事务所', want: '乙律师事务所' },
      { name: 'a firm the lawyer emptied stays empty', fresh: '乙律师事务所', current: '', edited: ['lawFirm'], firm: '甲律师事务所', want: '' },
      { name: 'a typed firm stays', fresh: '', current: '丙律所', edited: ['lawFirm'], firm: '甲律师事务所', want: '丙律所' },
      { name: 'no firm in the identity', fresh: '', current: '', edited: [], firm: '', want: '' },
    ];
    for (const c of cases) {
      const kept = keepEdits(draftOf({ lawFirm: c.fresh }), draftOf({ lawFirm: c.current }), new Set(c.edited), c.firm);
      expect(kept.lawFirm, c.name).toBe(c.want);
    }
    // The first drafting fills it the same way.
    expect(keepEdits(draftOf(), null, new Set(), '甲律师事务所').lawFirm).toBe('甲律师事务所');
  });

  it('takes the fresh draft whole on the first drafting', () => {
    const fresh = draftOf({ issues: '草稿' });
    expect(keepEdits(fresh, null, new Set(['issues'])).issues).toBe('草稿');
  });
});

describe('otherFieldKeys', () => {
  it('leaves the numbers out and lists known fields before unknown ones', () => {
    const d = draftOf({ formFields: { zeta: '', internal_no: '2026-MS-0001', archive_no: '', lawyer: '', court: '' } });
    expect(otherFieldKeys(d)).toEqual(['court', 'lawyer', 'zeta']);
  });
});

describe('fieldLabel', () => {
  it('gives every field the summary form prints a Chinese label, never its key', () => {
    const keys = ['title', 'case_type', 'client', 'opponent', 'lawyer', 'court', 'docket', 'stage', 'cause',
      'claim_amount', 'final_result', 'purpose_request', 'internal_no', 'archive_no', 'legal_service_name', 'archivist',
      'first_instance_docket', 'procedure_history', 'received_on', 'entrusted_on', 'filed_on', 'reviewed_on', 'met_on',
      'hearing_on', 'co_lawyer', 'client_address', 'client_representative', 'opponent_address',
      'opponent_representative', 'client_agent', 'opponent_agent', 'volume_design', 'reception_opinion', 'fee_due',
      'fee_paid', 'fee_advance', 'fee_method', 'invoice_on', 'attachments', 'remarks', 'parties', 'client_contact',
      'client_phone', 'client_rep_position', 'opponent_contact', 'opponent_phone', 'opponent_rep_position',
      'investigation_agency', 'prosecution_agency', 'arbitration_agency', 'case_timeline'];
    for (const key of keys) expect(fieldLabel(key), key).toMatch(/^[\u4e00-\u9fff（），]+$/);
  });
});

describe('editFormField', () => {
  const identity = '案件：旧名\n承办律师：张三\n审级/阶段：一审\n备注：不动';
  const emptied = '案件：—\n承办律师：—\n审级/阶段：—\n备注：不动';
  const cases: {
    name: string;
    key: string;
    value: string;
    fields: Record<string, string>;
    edited: string[];
    claims: string;
    identity: string;
    marked: string[];
  }[] = [
    {
      name: 'the result with an empty purpose',
      key: 'final_result',
      value: '驳回上诉',
      fields: { purpose_request: '  ' },
      edited: [],
      claims: '驳回上诉',
      identity: emptied,
      marked: ['formFields.final_result', 'claimsAndResult'],
    },
    {
      name: 'the purpose next to a result',
      key: 'purpose_request',
      value: ' 请求支付货款 ',
      fields: { final_result: '驳回上诉' },
      edited: [],
      claims: '请求支付货款\n\n驳回上诉',
      identity: emptied,
      marked: ['formFields.purpose_request', 'claimsAndResult'],
    },
    {
      name: 'both cleared',
      key: 'final_result',
      value: '',
      fields: { purpose_request: '' },
      edited: [],
      claims: '（待补）',
      identity: emptied,
      marked: ['formFields.final_result', 'claimsAndResult'],
    },
    {
      name: 'the lawyer cleared, identity follows',
      key: 'lawyer',
      value: '',
      fields: { title: '买卖合同纠纷', stage: '二审' },
      edited: [],
      claims: '手写',
      identity: '案件：买卖合同纠纷\n承办律师：—\n审级/阶段：二审\n备注：不动',
      marked: ['formFields.lawyer'],
    },
    {
      name: 'an identity typed by hand stays',
      key: 'lawyer',
      value: '李四',
      fields: {},
      edited: ['identity'],
      claims: '手写',
      identity,
      marked: ['identity', 'formFields.lawyer'],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const d = draftOf({ identity, claimsAndResult: '手写', formFields: { ...c.fields }, fieldNotes: { [c.key]: '来自总览' } });
      const edited = new Set(c.edited);
      editFormField(d, c.key, c.value, edited);
      expect(d.formFields[c.key]).toBe(c.value);
      expect(d.fieldNotes[c.key]).toBe('人工填写，已同步各表。');
      expect(d.claimsAndResult).toBe(c.claims);
      expect(d.identity).toBe(c.identity);
      expect([...edited].sort()).toEqual([...c.marked].sort());
    });
  }
});

describe('field labels the forms name', () => {
  it('carries the wording the lawyer checks against', () => {
    expect(
      Object.fromEntries(['client', 'court', 'claim_amount', 'final_result', 'purpose_request', 'archive_no', 'archivist', 'attachments'].map((k) => [k, fieldLabel(k)])),
    ).toEqual({
      client: '委托人（与授权书核对）',
      court: '审理法院（不含合议庭人员）',
      claim_amount: '诉讼标的（请求金额，不是判决金额）',
      final_result: '最终处理结果（封面和呈批表专用）',
      purpose_request: '委托目的要求（被告填答辩目标）',
      archive_no: '归档卷宗号',
      archivist: '立卷人',
      attachments: '附件数量及说明',
    });
  });
});

describe('missingRequired', () => {
  it('lists the required categories no file is placed in', () => {
    const items = [
      { code: 'lt_4', name: '委托合同', need: 'required' },
      { code: 'lt_7', name: '起诉状', need: 'required' },
      { code: 'lt_20', name: '授权委托', need: 'recommended' },
    ];
    expect(missingRequired(items, [{ relPath: 'a.pdf', code: 'lt_7' }]).map((i) => i.code)).toEqual(['lt_4']);
  });
});

describe('volumeProgressText', () => {
  it.each([
    [{ stage: 'checking', donePages: 0 }, '正在核对材料'],
    [{ stage: 'binding', donePages: 12 }, '正在装订草稿（已完成 12 页）'],
    [{ stage: 'other', donePages: 0 }, 'other'],
  ])('%o → %s', (p, text) => {
    expect(volumeProgressText({ requestId: 'r', totalPages: 0, elapsedMs: 0, ...p })).toBe(text);
  });
});

describe('the near-duplicate run', () => {
  const fp = (relPath: string, page: number, sha = 'ab'): NearScanPrior => ({ relPath, page, contentSha256: sha, pixelHash: '0' });
  it('keeps the batch before the earlier ones, without repeats, at most 512', () => {
    const earlier = Array.from({ length: 300 }, (_, i) => fp('old.pdf', i + 1));
    const batch = [...Array.from({ length: 300 }, (_, i) => fp('new.pdf', i + 1)), fp('old.pdf', 1, 'AB')];
    const { kept, omitted } = keepFingerprints(batch, earlier, 5);
    expect(kept).toHaveLength(512);
    expect(kept[0]).toEqual(fp('new.pdf', 1));
    // 600 distinct: 88 cut off, added to what was left out before.
    expect(omitted).toBe(93);
    expect(kept.filter((p) => p.relPath === 'old.pdf' && p.page === 1)).toHaveLength(1);
    expect(keepFingerprints([], [], 0)).toEqual({ kept: [], omitted: 0 });
  });
  it('collects hints once and notices a cursor that comes back', () => {
    const hint = (left: string, right: string, rightPage = 1): NearScanHint => ({
      left, right, leftPage: 1, rightPage, reason: 'r', autoExclude: false, leftSha: '', rightSha: '', relatedOnly: false,
    });
    const merged = mergeHints([hint('a', 'b')], [hint('a', 'b'), hint('a', 'b', 2), hint('a', 'c')]);
    expect(merged.map((h) => `${h.right}${h.rightPage}`)).toEqual(['b1', 'b2', 'c1']);
    expect(sameCursor({ relPath: 'a.pdf', page: 3 }, { relPath: 'a.pdf', page: 3 })).toBe(true);
    expect(sameCursor(null, { relPath: 'a.pdf', page: 3 })).toBe(false);
    expect(sameCursor({ relPath: 'a.pdf', page: 3 }, { relPath: 'a.pdf', page: 4 })).toBe(false);
    expect(repeatedCursorText({ relPath: '卷/a.pdf', page: 3 })).toBe(
      '后端连续返回同一个续查位置（卷/a.pdf 第 3 页），这一轮已中断，避免无限循环。已查到的对照项保留，可以稍后重试。',
    );
  });
});

describe('loadPreviewPdf', () => {
  const url = 'quillmark://localhost/material-original/0b6f5c1e-4d7a-4c55-9f0e-2a1d3c4b5e6f/original';
  const pdf = new Uint8Array([37, 80, 68, 70]);
  it('reads through the command on the loopback host', async () => {
    expect(await loadPreviewPdf(url, async () => Array.from(pdf), false)).toEqual(pdf);
  });
  it('loads the granted address in the window, never another one', async () => {
    const asked: string[] = [];
    const load = (async (u: string) => {
      asked.push(u);
      return new Response(pdf);
    }) as unknown as typeof fetch;
    const unused = async () => {
      throw new Error('the command is not used in the window');
    };
    expect(await loadPreviewPdf(url, unused, true, load)).toEqual(pdf);
    expect(asked).toEqual([url]);
    for (const bad of [undefined, 'https://example.com/a.pdf', 'quillmark://localhost/material-original/../index.html']) {
      await expect(loadPreviewPdf(bad, unused, true, load)).rejects.toThrow('无法显示预览：程序未给出预览地址');
    }
    expect(asked).toEqual([url]);
  });
  it('shows the scheme\'s refusal after the preview closed', async () => {
    const gone = (async () => new Response('not found', { status: 404 })) as unknown as typeof fetch;
    await expect(loadPreviewPdf(url, async () => [], true, gone)).rejects.toThrow('not found');
  });
});

describe('edited fields in the saved draft', () => {
  it('names form fields with "form:" and paragraphs by their key, and reads them back', () => {
    const dirty = dirtyFieldsOf(['issues', 'formFields.lawyer']);
    expect(dirty).toEqual(['form:lawyer', 'issues']);
    expect(editedPaths(dirty)).toEqual(['formFields.lawyer', 'issues']);
  });
});

describe('checklistGaps', () => {
  const items = [
    { code: 'lt_1', name: '案卷封面', need: 'generated' },
    { code: 'lt_3', name: '委托合同', need: 'required' },
    { code: 'lt_4', name: '判决书', need: 'required' },
    { code: 'lt_5', name: '收费凭证', need: 'recommended' },
    { code: 'lt_6', name: '律师办案工作日记', need: 'recommended' },
  ];
  it('lists required items without documents as missing and recommended ones as suggestions', () => {
    expect(checklistGaps(items, { lt_4: 2, lt_6: 1, exclude: 3 })).toEqual({
      missing: ['缺少：委托合同'], suggestions: ['建议补充：收费凭证'],
    });
  });
  it('has nothing to say when every category has a document, and never names a generated one', () => {
    expect(checklistGaps(items, { lt_3: 1, lt_4: 1, lt_5: 1, lt_6: 1 })).toEqual({ missing: [], suggestions: [] });
    expect(checklistGaps(items, { lt_3: 0 }).missing).toEqual(['缺少：委托合同', '缺少：判决书']);
  });
});

describe('exportIdentityFirm', () => {
  it('takes only a firm set to be filled in', () => {
    const loaded = (mode: unknown, value: unknown) => ({ identity: { firm_name: { mode, value } }, logo_png_base64: null });
    expect(exportIdentityFirm(loaded('fill', ' 甲律师事务所 '))).toBe('甲律师事务所');
    expect(exportIdentityFirm(loaded('blank', '甲律师事务所'))).toBe('');
    expect(exportIdentityFirm(loaded('hidden', '甲律师事务所'))).toBe('');
    expect(exportIdentityFirm(loaded('fill', 7))).toBe('');
    expect(exportIdentityFirm({ identity: {} })).toBe('');
    expect(exportIdentityFirm(null)).toBe('');
  });
});

describe('outlineFor', () => {
  it('offers the three-line outlines for an empty issues or lessons paragraph only', () => {
    expect(outlineFor(draftOf(), 'issues')).toBe('争议焦点：〔待确认〕\n双方主张及证据：〔待确认〕\n处理结果与评价：〔待确认〕');
    expect(outlineFor(draftOf({ lessons: ' \n' }), 'lessons')).toBe(
      '本案有效做法：〔待确认〕\n需要改进的环节：〔待确认〕\n后续同类案件的办理建议：〔待确认〕',
    );
    expect(outlineFor(draftOf({ issues: '已写' }), 'issues')).toBe('');
    expect(outlineFor(draftOf(), 'archiveNote')).toBe('');
  });
});

describe('RETENTIONS', () => {
  it('names each period as the forms print it', () => {
    expect(RETENTIONS).toEqual([
      { value: 'permanent', label: '永久' },
      { value: 'long20', label: '长期 20 年' },
      { value: 'short10', label: '短期 10 年' },
    ]);
  });
});
