import { describe, expect, it } from 'vitest';
import {
  coverageText,
  duplicateChoice,
  excludeReasonList,
  fillPageGaps,
  groupImages,
  imageGroupUnitOf,
  isRealExclusionReason,
  joinFile,
  mergeBoundPlan,
  moveUnit,
  excludedPageSpans,
  excludedWholePdfs,
  packAssignments,
  packPlanFields,
  parseSpans,
  readinessRequest,
  reconcileUnits,
  splitImageGroup,
  splitUnit,
  stopsAutosave,
  unitCoverageText,
  unitDraft,
  unitsFromPreview,
  unitsInOrder,
  withUnitCategory,
  withUnitStage,
  type ArchiveUnit,
} from './units';

const SHA = 'a'.repeat(64);

function unitOf(relPath: string, over: Partial<ArchiveUnit> = {}): ArchiveUnit {
  return unitsFromPreview([{ relPath, name: relPath, ext: '' }], [], [{ relPath, contentSha256: SHA }], []).map((u) => ({ ...u, ...over }))[0];
}

function pages(us: ArchiveUnit[]): string[] {
  return us.map((u) => `${u.sources[0].relPath}:${coverageText(u.sources[0].coverage)}:${u.code}`);
}

describe('units from the preview', () => {
  it('gives pictures an image unit, and review states by origin', () => {
    const units = unitsFromPreview(
      [
        { relPath: 'a/照片.JPG', name: '照片.JPG', ext: 'jpg' },
        { relPath: '判决书.pdf', name: '判决书.pdf', ext: 'pdf' },
        { relPath: '起诉状.pdf', name: '起诉状.pdf', ext: 'pdf' },
      ],
      [
        { relPath: '判决书.pdf', code: 'lt_17', confidence: 0.9, reason: 'ocr:判决书' },
        { relPath: '起诉状.pdf', code: 'lt_3', confidence: 1, reason: 'manual', categorySource: 'manual' },
      ],
      [{ relPath: '判决书.pdf', contentSha256: SHA }],
      [{ id: 'dup_1', contentSha256: SHA, members: [{ relPath: '判决书.pdf', contentSha256: SHA }] }],
    );
    expect(units.map((u) => [u.sources[0].coverage.kind, u.reviewState, u.sourceReviewRequired, u.duplicateGroupId])).toEqual([
      ['image', 'unrecognized', true, ''],
      ['file', 'suggestion', false, 'dup_1'],
      ['file', 'confirmed', true, ''],
    ]);
  });
});

describe('a group of identical files', () => {
  const members = ['合同.pdf', '证据/合同副本.pdf', '合同（扫描）.pdf'].map((relPath) => ({ relPath, contentSha256: SHA }));
  const group = { id: 'dup_1', contentSha256: SHA, members };
  const plan = () => [
    unitOf('合同.pdf', { code: 'lt_10' }),
    unitOf('证据/合同副本.pdf', { code: 'lt_10' }),
    // Already left out by the lawyer, with a reason of its own.
    unitOf('合同（扫描）.pdf', { code: 'exclude', exclusionReason: '扫描件不清晰' }),
    unitOf('起诉状.pdf', { code: 'lt_7' }),
  ];

  it('keeps the member the lawyer chose and leaves the others out, naming the copy kept', () => {
    const { units, decision } = duplicateChoice(plan(), group, '证据/合同副本.pdf');
    expect(decision).toEqual({ groupId: 'dup_1', contentSha256: SHA, members, choice: 'keep_one', keptRelPath: '证据/合同副本.pdf' });
    expect(units.map((u) => [u.sources[0].relPath, u.code, u.exclusionReason, u.reviewState])).toEqual([
      ['合同.pdf', 'exclude', '与 证据/合同副本.pdf 内容相同，只保留一份', 'confirmed'],
      ['证据/合同副本.pdf', 'lt_10', '', 'unrecognized'],
      ['合同（扫描）.pdf', 'exclude', '扫描件不清晰', 'unrecognized'],
      ['起诉状.pdf', 'lt_7', '', 'unrecognized'],
    ]);
    expect(units.every((u) => u.code !== 'exclude' || isRealExclusionReason(u.exclusionReason))).toBe(true);
  });

  it('keeps them all without touching the plan; a split copy keeps its spans', () => {
    const before = plan();
    const all = duplicateChoice(before, group, '');
    expect(all.units).toBe(before);
    expect([all.decision.choice, all.decision.keptRelPath]).toEqual(['keep_all', '']);
    const split = splitUnit(before, 0, [{ start: 1, end: 2 }], 4);
    const kept = duplicateChoice(split, group, '证据/合同副本.pdf').units;
    expect(pages(kept).filter((p) => p.startsWith('合同.pdf'))).toEqual(pages(split).filter((p) => p.startsWith('合同.pdf')));
  });
});

describe('changes by the lawyer', () => {
  it.each([
    ['second instance replaces the prefix', { normalizedName: '一审-判决书' }, 'second_instance', '二审-判决书'],
    ['common drops it', { normalizedName: '再审-判决书' }, 'common', '判决书'],
  ])('stage: %s', (_, over, stage, name) => {
    const u = withUnitStage(unitOf('判决书.pdf', over), stage);
    expect([u.normalizedName, u.stageSource, u.reason]).toEqual([name, 'manual', 'manual:stage']);
  });

  it('a category on a common unit without a stage by hand resets the stage; with one keeps it', () => {
    const free = withUnitCategory(unitOf('判决书.pdf', { procedureStage: 'common' }), 'lt_17');
    expect([free.procedureStage, free.reason, free.reviewState]).toEqual(['unknown', 'manual', 'confirmed']);
    const staged = withUnitCategory(withUnitStage(unitOf('判决书.pdf'), 'common'), 'lt_17');
    expect([staged.procedureStage, staged.reason, staged.stageSource]).toEqual(['common', 'manual:both', 'manual']);
  });

  it.each([
    ['', false],
    ['  ', false],
    ['manual', false],
    ['manual:x', false],
    ['filename:草稿', false],
    ['memory:path', false],
    ['重复材料', true],
  ])('exclusion reason %j counts: %s', (reason, counts) => {
    expect(isRealExclusionReason(reason)).toBe(counts);
  });
});

describe('page spans', () => {
  it('fills the pages no span covers and orders the file by page', () => {
    const only = { ...unitOf('证据.pdf'), code: 'lt_10', sources: [{ ...unitOf('证据.pdf').sources[0], coverage: { kind: 'pdf_pages' as const, start: 3, end: 5 } }] };
    const other = unitOf('起诉状.pdf');
    expect(pages(fillPageGaps([other, only], { '证据.pdf': 10 }))).toEqual([
      '起诉状.pdf:整份:unclassified',
      '证据.pdf:第 1–2 页:unclassified',
      '证据.pdf:第 3–5 页:lt_10',
      '证据.pdf:第 6–10 页:unclassified',
    ]);
    expect(pages(fillPageGaps([unitOf('证据.pdf')], { '证据.pdf': 10 }))).toEqual(['证据.pdf:整份:unclassified']);
  });

  it('splits a whole PDF into its spans with the rest filled, and joins it again', () => {
    const units = [unitOf('a.pdf'), unitOf('证据.pdf'), unitOf('z.pdf')];
    const split = splitUnit(units, 1, [{ start: 4, end: 10, label: '证据目录' }], 10);
    expect(pages(split)).toEqual(['a.pdf:整份:unclassified', '证据.pdf:第 1–3 页:unclassified', '证据.pdf:第 4–10 页:unclassified', 'z.pdf:整份:unclassified']);
    expect(split[1].reason).toBe('preprocess-uncovered');
    expect(split[2].normalizedName).toBe('证据目录');
    expect(pages(joinFile(split, '证据.pdf'))).toEqual(['a.pdf:整份:unclassified', '证据.pdf:整份:unclassified', 'z.pdf:整份:unclassified']);
  });

  it.each([
    ['1-3, 4-10', [[1, 3], [4, 10]]],
    ['5，1-2', [[1, 2], [5, 5]]],
    ['3-2', null],
    ['1-11', null],
    ['1-3,3-4', null],
    ['一到三', null],
    ['', null],
  ])('%j reads as %j', (written, spans) => {
    const got = parseSpans(written, 10);
    expect(got && got.map((s) => [s.start, s.end])).toEqual(spans);
  });
});

describe('the bound plan and the draft', () => {
  it('keeps what the lawyer decided over the bound answer and refuses a different length', () => {
    const sent = withUnitCategory(unitOf('判决书.pdf', { exclusionReason: '重复' }), 'exclude');
    const returned = { ...sent, unitId: 'au_0123456789abcdef', code: 'lt_17', categorySource: 'memory:unit', sourceReviewRequired: true };
    const merged = mergeBoundPlan([sent], [returned]);
    expect(typeof merged).not.toBe('string');
    const [u] = merged as ArchiveUnit[];
    expect([u.unitId, u.code, u.exclusionReason, u.sourceReviewRequired, u.sources[0].sourceVerified]).toEqual([
      'au_0123456789abcdef',
      'exclude',
      '重复',
      true,
      false,
    ]);
    expect(mergeBoundPlan([sent], [])).toBe('绑定返回的单元数量和当前计划不一致。');
  });

  it('is not saved while a unit has no id; saved with step 1 until a summary exists', () => {
    const parts = {
      units: [unitOf('a.pdf')],
      step: 2,
      retention: 'long20' as const,
      closedOn: '',
      closedTouched: false,
      excludeReasons: { lt_2: ' ', lt_10: '原件遗失' },
      summary: null,
      dirtyFields: [],
      duplicateDecisions: [],
      identities: [{ relPath: 'a.pdf', contentSha256: 'A'.repeat(64) }],
      links: [{ relPath: 'a.pdf', contentKey: 'k1' }],
      needsRefresh: false,
      orderCustomized: false,
    };
    expect(unitDraft(parts)).toBeNull();
    const draft = unitDraft({ ...parts, units: [{ ...unitOf('a.pdf'), unitId: 'au_0123456789abcdef' }] });
    expect(draft && [draft.step, draft.unitOrder, draft.excludeReasons, draft.sourceSnapshots, 'summary' in draft]).toEqual([
      1,
      ['au_0123456789abcdef'],
      { lt_10: '原件遗失' },
      [{ relPath: 'a.pdf', contentSha256: '', contentKey: 'k1' }],
      false,
    ]);
  });

  it('saves the plan\'s order and whether it is the lawyer\'s own', () => {
    const ids = ['au_000000000000000a', 'au_000000000000000b'];
    const units = ids.map((unitId, i) => ({ ...unitOf(`${i}.pdf`), unitId }));
    const base = {
      units,
      step: 1,
      retention: 'long20' as const,
      closedOn: '',
      closedTouched: false,
      excludeReasons: {},
      summary: null,
      dirtyFields: [],
      duplicateDecisions: [],
      identities: [],
      links: [],
      needsRefresh: false,
    };
    for (const orderCustomized of [false, true]) {
      const draft = unitDraft({ ...base, units: moveUnit(units, 0, 1), orderCustomized });
      expect([draft?.unitOrder, draft?.orderCustomized]).toEqual([[ids[1], ids[0]], orderCustomized]);
    }
  });

  it('moves units and restores a saved order', () => {
    const ids = ['au_000000000000000a', 'au_000000000000000b', 'au_000000000000000c'];
    const units = ids.map((unitId, i) => ({ ...unitOf(`${i}.pdf`), unitId }));
    const fresh = unitOf('新.pdf');
    const moves: [string, number, -1 | 1, string[]][] = [
      ['down', 0, 1, [ids[1], ids[0], ids[2]]],
      ['up', 2, -1, [ids[0], ids[2], ids[1]]],
      ['not past the top', 0, -1, ids],
      ['not past the end', 2, 1, ids],
    ];
    for (const [name, index, by, order] of moves) expect([name, moveUnit(units, index, by).map((u) => u.unitId)]).toEqual([name, order]);
    const orders: [string, string[], string[]][] = [
      ['named first, the rest after', [ids[2], ids[0]], [ids[2], ids[0], ids[1], '']],
      ['a gone unit and a repeat dropped', ['au_00000000000000ff', ids[1], ids[1]], [ids[1], ids[0], ids[2], '']],
      ['no order', [], [...ids, '']],
    ];
    for (const [name, order, got] of orders)
      expect([name, unitsInOrder([...units, fresh], order).map((u) => u.unitId)]).toEqual([name, got]);
  });

  it('reconciles a saved plan with the files there are now', () => {
    const verified = (rel: string) => ({ ...unitOf(rel), unitId: 'au_0123456789abcdef', sources: [{ ...unitOf(rel).sources[0], sourceVerified: true }] });
    const saved = [verified('a.pdf'), verified('gone.pdf'), verified('edited.pdf')];
    const fresh = [unitOf('a.pdf'), unitOf('edited.pdf'), unitOf('new.pdf')];
    const got = reconcileUnits(saved, fresh, [
      { relPath: 'a.pdf', contentSha256: SHA },
      { relPath: 'edited.pdf', contentSha256: 'b'.repeat(64) },
      { relPath: 'new.pdf', contentSha256: SHA },
    ]);
    expect(got.units.map((u) => [u.sources[0].relPath, u.sourceReviewRequired])).toEqual([
      ['a.pdf', false],
      ['edited.pdf', true],
      ['new.pdf', false],
    ]);
    expect([got.dropped, got.added, got.flagged]).toEqual([true, true, true]);
  });

  it('takes the current content keys and marks a suggestion of another recognised text stale', () => {
    const verified = (rel: string, key: string) => ({
      ...unitOf(rel),
      unitId: 'au_0123456789abcdef',
      sources: [{ ...unitOf(rel).sources[0], sourceVerified: true, contentKey: key }],
    });
    const saved = [verified('a.pdf', ''), verified('b.pdf', 'k1'), verified('c.pdf', 'k1')];
    const fresh = [unitOf('a.pdf'), unitOf('b.pdf'), unitOf('c.pdf')];
    const identities = ['a.pdf', 'b.pdf', 'c.pdf'].map((relPath) => ({ relPath, contentSha256: SHA }));
    const links = [
      { relPath: 'a.pdf', contentKey: 'k9' },
      { relPath: 'b.pdf', contentKey: 'k1' },
      { relPath: 'c.pdf', contentKey: 'k2' },
    ];
    const got = reconcileUnits(saved, fresh, identities, links);
    expect(got.units.map((u) => [u.sources[0].relPath, u.sources[0].contentKey, u.suggestionStale, u.sourceReviewRequired])).toEqual([
      ['a.pdf', 'k9', false, false],
      ['b.pdf', 'k1', false, false],
      ['c.pdf', 'k2', true, false],
    ]);
    expect(got.flagged).toBe(true);
    // Opened again: nothing new.
    expect(reconcileUnits(got.units, fresh, identities, links).flagged).toBe(false);
  });

  it.each([
    ['归档草稿已被其他窗口更新，请重新打开后继续，当前内容尚未保存。', true],
    ['归档草稿来自其他版本，原草稿未覆盖。', true],
    ['归档草稿损坏或版本不兼容，原草稿未覆盖。', true],
    ['归档草稿写入失败，原草稿未覆盖。', false],
  ])('a failed save %j stops saving: %s', (failure, stops) => {
    expect(stopsAutosave(failure)).toBe(stops);
  });
});

describe('screenshot groups', () => {
  const B = 'b'.repeat(64);
  const plan = () => [unitOf('起诉状.pdf'), unitOf('截图/1.png'), unitOf('截图/2.png', { code: 'lt_10' }), unitOf('截图/3.png')];
  const group = (members: string[], over: Record<string, unknown> = {}) => ({
    title: '项目群',
    members,
    memberShas: members.map(() => SHA),
    categoryCode: 'lt_9',
    reason: '同一微信群',
    ...over,
  });
  const shape = (us: ArchiveUnit[]) => us.map((u) => `${u.sources.map((s) => `${s.relPath}#${(s.coverage as { index?: number }).index ?? ''}`).join('+')}:${u.code}`);

  it('takes the pictures into one ordered unit at the first one\'s place', () => {
    const got = groupImages(plan(), group(['截图/3.png', '截图/1.png']));
    expect(typeof got).not.toBe('string');
    const units = got as ArchiveUnit[];
    expect(shape(units)).toEqual(['起诉状.pdf#:unclassified', '截图/3.png#1+截图/1.png#2:lt_9', '截图/2.png#0:lt_10']);
    const g = units[1];
    expect([g.unitId, g.normalizedName, g.reviewState, g.reason, unitCoverageText(g)]).toEqual(['', '项目群', 'suggestion', '同一微信群', '图片组（2 张）']);
    expect(g.sources.every((s) => s.contentSha256 === SHA && !s.sourceVerified)).toBe(true);
    expect(imageGroupUnitOf(units, ['截图/1.png', '截图/3.png'])).toBe(1);
    // Taken apart again: undecided single pictures in the group's order.
    const apart = splitImageGroup(units, 1);
    expect(shape(apart)).toEqual(['起诉状.pdf#:unclassified', '截图/3.png#0:unclassified', '截图/1.png#0:unclassified', '截图/2.png#0:lt_10']);
    expect(imageGroupUnitOf(apart, ['截图/1.png', '截图/3.png'])).toBe(-1);
    expect(splitImageGroup(apart, 0)).toBe(apart);
  });

  it('keeps an undecided group undecided', () => {
    const units = groupImages(plan(), group(['截图/1.png', '截图/2.png'], { categoryCode: '' })) as ArchiveUnit[];
    expect([units[1].code, units[1].reviewState]).toEqual(['unclassified', 'unrecognized']);
  });

  it.each([
    ['one picture', group(['截图/1.png']), '图片组至少要有两张不同的图片。'],
    ['a picture twice', group(['截图/1.png', '截图/1.png']), '图片组至少要有两张不同的图片。'],
    ['a picture not in the plan', group(['截图/1.png', '截图/9.png']), '截图/9.png 不在当前的归档计划里。'],
    ['a picture changed since', group(['截图/1.png', '截图/2.png'], { memberShas: [SHA, B] }), '截图/2.png 在分组之后已经换版，请重新整理。'],
    ['a document is not a picture', group(['截图/1.png', '起诉状.pdf']), '起诉状.pdf 已在其他单元里，请先把那一组拆开。'],
  ])('refuses %s', (_, g, why) => {
    expect(groupImages(plan(), g)).toBe(why);
  });

  it('refuses a picture that another group holds', () => {
    const once = groupImages(plan(), group(['截图/1.png', '截图/2.png'])) as ArchiveUnit[];
    expect(groupImages(once, group(['截图/2.png', '截图/3.png']))).toBe('截图/2.png 已在其他单元里，请先把那一组拆开。');
  });
});

describe('the pack request\'s rows', () => {
  it('takes a unit\'s sorting only for a file that one unit holds alone and whole', () => {
    const pdf = unitOf('起诉状.pdf');
    const pagesOf = (start: number, end: number, code: string) => ({
      ...pdf,
      code,
      sources: [{ ...pdf.sources[0], coverage: { kind: 'pdf_pages' as const, start, end } }],
    });
    const note = unitOf('说明.docx', {
      code: 'lt_3',
      confidence: 1,
      reason: 'manual',
      normalizedName: '一审-情况说明',
      procedureStage: 'first_instance',
      categorySource: 'manual',
      stageSource: 'manual',
    });
    const grouped = groupImages(
      [unitOf('截图/1.png'), unitOf('截图/2.png')],
      { title: '项目群', members: ['截图/1.png', '截图/2.png'], memberShas: [SHA, SHA], categoryCode: 'lt_10', reason: '同一群' },
    ) as ArchiveUnit[];
    const units = [pagesOf(1, 2, 'lt_7'), pagesOf(3, 5, 'lt_9'), note, ...grouped, unitOf('截图/3.png', { code: 'lt_10', reason: 'ocr:聊天' })];
    const files = ['起诉状.pdf', '说明.docx', '截图/1.png', '截图/2.png', '截图/3.png', '补充.docx'].map((relPath) => ({
      relPath,
      name: `名-${relPath}`,
      ext: '',
    }));
    const rows = packAssignments(files, units);
    const cases: [string, string, number, string, string, string, string][] = [
      ['起诉状.pdf', 'unclassified', 0, 'unit-plan', '名-起诉状.pdf', 'unknown', ''],
      ['说明.docx', 'lt_3', 1, 'manual', '一审-情况说明', 'first_instance', 'manual'],
      ['截图/1.png', 'unclassified', 0, 'unit-plan', '名-截图/1.png', 'unknown', ''],
      ['截图/2.png', 'unclassified', 0, 'unit-plan', '名-截图/2.png', 'unknown', ''],
      ['截图/3.png', 'lt_10', 0, 'ocr:聊天', '截图/3.png', 'unknown', ''],
      ['补充.docx', 'unclassified', 0, 'unit-plan', '名-补充.docx', 'unknown', ''],
    ];
    expect(rows.map((r) => [r.relPath, r.code, r.confidence, r.reason, r.normalizedName, r.procedureStage, r.categorySource])).toEqual(cases);
    expect(Object.keys(rows[1])).toEqual([
      'relPath',
      'code',
      'confidence',
      'reason',
      'normalizedName',
      'procedureStage',
      'categorySource',
      'stageSource',
      'suggestedStage',
    ]);
  });
});

describe('the pack request\'s plan', () => {
  const pdf = unitOf('证据.pdf');
  const pageUnit = (start: number, end: number, code: string, exclusionReason = '') => ({
    ...pdf,
    code,
    exclusionReason,
    sources: [{ ...pdf.sources[0], coverage: { kind: 'pdf_pages' as const, start, end } }],
  });

  it('leaves out the pages of excluded units only', () => {
    const cases: [string, ArchiveUnit[], Record<string, number>, [string, number, number, string, string][]][] = [
      ['a page range', [pageUnit(1, 3, 'lt_7'), pageUnit(4, 6, 'exclude', ' 重复页 ')], {}, [['证据.pdf', 4, 6, '重复页', SHA]]],
      ['a picture', [unitOf('截图/1.png', { code: 'exclude', exclusionReason: '无关' })], {}, [['截图/1.png', 1, 1, '无关', SHA]]],
      ['a whole PDF with its count', [unitOf('旧稿.PDF', { code: 'exclude', exclusionReason: '草稿' })], { '旧稿.PDF': 12 }, [['旧稿.PDF', 1, 12, '草稿', SHA]]],
      ['a whole PDF not read', [unitOf('锁定.pdf', { code: 'exclude', exclusionReason: '加密' })], {}, []],
      ['a PDF read as empty', [unitOf('空.pdf', { code: 'exclude', exclusionReason: '空' })], { '空.pdf': 0 }, []],
      ['a whole file that is no PDF', [unitOf('说明.docx', { code: 'exclude', exclusionReason: '无关' })], { '说明.docx': 3 }, []],
      ['a unit kept in the volume', [unitOf('判决书.pdf', { code: 'lt_17' })], { '判决书.pdf': 5 }, []],
    ];
    for (const [name, units, counts, spans] of cases)
      expect([name, excludedPageSpans(units, counts).map((x) => [x.relPath, x.start, x.end, x.reason, x.contentSha256])]).toEqual([name, spans]);
    expect(Object.keys(excludedPageSpans(cases[0][1], {})[0])).toEqual(['relPath', 'start', 'end', 'reason', 'contentSha256']);
  });

  it('reads again only the whole excluded PDFs that can be checked', () => {
    const units = [
      unitOf('旧稿.PDF', { code: 'exclude' }),
      unitOf('旧稿.PDF', { code: 'exclude' }),
      unitOf('判决书.pdf', { code: 'lt_17' }),
      pageUnit(1, 2, 'exclude'),
      { ...unitOf('未核验.pdf', { code: 'exclude' }), sources: [{ ...unitOf('未核验.pdf').sources[0], contentSha256: '' }] },
    ];
    expect(excludedWholePdfs(units)).toEqual([{ relPath: '旧稿.PDF', contentSha256: SHA }]);
  });

  it('sends the reasons for items without material as a list, and the readiness check the map', () => {
    const reasons = { lt_7: '  无起诉状 ', lt_17: '调解结案', lt_10: '   ', lt_4: '口头委托' };
    const litigation = Array.from({ length: 20 }, (_, i) => `lt_${i + 1}`);
    expect(excludeReasonList(reasons, litigation)).toEqual([
      { code: 'lt_17', reason: '调解结案' },
      { code: 'lt_4', reason: '口头委托' },
      { code: 'lt_7', reason: '无起诉状' },
    ]);
    expect(excludeReasonList({}, litigation)).toEqual([]);
    // A draft kept from before the case became a criminal one: only the
    // current catalogue's items are sent.
    const criminal = Array.from({ length: 18 }, (_, i) => `cr_${i + 1}`);
    expect(excludeReasonList({ ...reasons, cr_4: '口头委托', cr_99: '不在目录' }, criminal)).toEqual([
      { code: 'cr_4', reason: '口头委托' },
    ]);
    const request = { caseId: 'c1', kind: 'litigation', excludeReasons: excludeReasonList(reasons, litigation), units: [] };
    expect(readinessRequest(request, reasons)).toEqual({
      caseId: 'c1',
      kind: 'litigation',
      excludeReasons: { lt_17: '调解结案', lt_4: '口头委托', lt_7: '无起诉状' },
      units: [],
    });
    expect(request.excludeReasons).toHaveLength(3);
  });

  it('sends the review paths, the decisions and the order in force', () => {
    const ids = ['au_000000000000000a', 'au_000000000000000b'];
    const units = [
      { ...unitOf('乙.pdf'), unitId: ids[0], sourceReviewRequired: true },
      { ...unitOf('甲.pdf'), unitId: ids[1] },
      { ...unitOf('丙.pdf'), unitId: 'au_000000000000000c', sourceReviewRequired: true },
    ];
    const decision = { groupId: 'dup_1', contentSha256: SHA, members: [], choice: 'keep_all' as const, keptRelPath: '' };
    const catalogue = packPlanFields(units, [decision], false, {});
    expect(catalogue).toEqual({ duplicateDecisions: [decision], identityReviewRelPaths: ['丙.pdf', '乙.pdf'], excludedPageSpans: [] });
    expect('orderedUnitIds' in catalogue).toBe(false);
    expect(packPlanFields(moveUnit(units, 0, 1), [], true, {}).orderedUnitIds).toEqual([ids[1], ids[0], 'au_000000000000000c']);
  });
});
