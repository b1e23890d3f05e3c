// What the export, import, backup and storage commands answer.
import type { AppKind, Profile, ProfileColor } from './types';

export type ArchiveOp = 'export' | 'import' | 'storage';

export interface ExportResult {
  path: string;
  archiveBytes: number;
  dataFiles: number;
  dataBytes: number;
  warnings: string[];
}

export interface ImportResult {
  profile: Profile;
  warnings: string[];
}

export interface BackupEntry {
  name: string;
  kind: AppKind;
  profileId: string;
  profileName: string | null;
  date: string;
  size: number;
  path: string;
  orphan?: boolean;
}

export interface StorageProfile {
  id: string;
  name: string;
  kind: AppKind;
  color: ProfileColor;
  running: boolean;
  total: number;
  purgeable: number;
}

export interface StorageReport {
  profiles: StorageProfile[];
  backups: BackupEntry[];
  profilesTotal: number;
  purgeableTotal: number;
  backupsTotal: number;
  total: number;
}

export interface ProgressPayload {
  op: ArchiveOp;
  id?: string;
  bytesDone: number;
  bytesTotal: number;
  filesDone: number;
  filesTotal: number;
}

// Bytes as the core's size texts read: B, then KiB and MiB with one decimal, GiB with two.
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MiB`;
  return `${(n / 1024 ** 3).toFixed(2)} GiB`;
}
