// The verified state of a model provider or OCR engine, as the program's
// activation record answers for the credential stored now
// (load_v5_capability_activation): verified, stored but not (or no longer)
// verified for this revision, or nothing stored.
import { invoke } from '../../ipc';
import { formatDateTime } from '../../lib/format';

export interface ActivationView {
  capability: 'pi' | 'ocr';
  providerId: string;
  modelId: string | null;
  configFingerprint: string;
  credential: { handle: string; revision: number; state: string; kind: string | null } | null;
  status: string;
  method: string;
  verificationReceiptId: string;
  verifiedAt: string;
}

export interface StoredCredential {
  handle: string;
  revision: number;
  state: string;
  secret_present: boolean;
}

export type VerifiedState =
  | { kind: 'verified'; label: string; detail: string }
  | { kind: 'unverified'; label: string; detail: string }
  | { kind: 'none' };

export async function loadActivation(
  capability: 'pi' | 'ocr',
  providerId: string,
  credential: StoredCredential,
  modelId?: string | null,
): Promise<ActivationView | null> {
  return invoke<ActivationView | null>('load_v5_capability_activation', {
    capability,
    providerId,
    ...(modelId ? { modelId } : {}),
    credentialHandle: credential.handle,
    credentialRevision: credential.revision,
  });
}

export function verifiedState(hasKey: boolean, view: ActivationView | null): VerifiedState {
  if (view && view.status === 'verified') {
    const model = view.modelId ? `，模型 ${view.modelId}` : '';
    return { kind: 'verified', label: '已验证', detail: `验证于 ${formatDateTime(view.verifiedAt)}${model}` };
  }
  if (hasKey) return { kind: 'unverified', label: '未验证', detail: '当前保存的密钥还没有通过真实验证，请重新验证' };
  return { kind: 'none' };
}
