import { describe, expect, it } from 'vitest';
import { permissionParts, registrationFailure, registrationText } from './feishuBot';

describe('feishu bot panel logic', () => {
  it.each([
    ['idle', '未开始', null],
    ['waiting_scan', '等待扫码', null],
    ['failed:register_app_unavailable', '失败：当前版本不能扫码创建飞书应用，请填写已有应用的 App ID 和 App Secret', '当前版本不能扫码创建飞书应用，请填写已有应用的 App ID 和 App Secret'],
    ['failed:invalid_secret', '失败：App Secret 为空或无效', 'App Secret 为空或无效'],
    ['failed:some_new_code', '失败：注册失败（some_new_code）', '注册失败（some_new_code）'],
    ['unheard_of', 'unheard_of', null],
  ])('registration state %s', (state, text, failure) => {
    expect(registrationText(state)).toBe(text);
    expect(registrationFailure(state)).toBe(failure);
  });

  it('splits the permission list into missing scopes, remediation and what is still to be seen', () => {
    expect(permissionParts(['im:message', '提示:在开放平台开通', 'smoke:真实机器人收发待验证', 'im:resource'])).toEqual({
      missing: ['im:message', 'im:resource'],
      hints: ['在开放平台开通'],
      pending: ['真实机器人收发待验证'],
    });
    expect(permissionParts([])).toEqual({ missing: [], hints: [], pending: [] });
  });
});
