import { describe, expect, it } from 'vitest';
import { isNoFolderChooser, isUpdatesNotOffered, localizeError } from './errors';

describe('core errors in the page language', () => {
  it.each([
    ['profile not found', 'en', 'This profile no longer exists'],
    ["a profile named 'Work' already exists", 'zh', '已有同名的配置'],
    ['profile name cannot be empty', 'ja', 'プロファイル名を入力してください'],
    ['name too long (max 64 characters)', 'en', 'The profile name is too long'],
    ['could not locate Claude Desktop on this system. install the official app, or open it once so macOS LaunchServices indexes it.', 'en', 'The official app was not found: install it, or open it once'],
    ['could not find the `codex` command on PATH. install it with: npm install -g @openai/codex', 'en', 'The command-line tool is not on PATH'],
    ['per-profile launcher generation is not yet supported on this platform', 'en', 'Wrapper apps are not supported on this platform'],
    ['launch directory is not a folder: /tmp/x', 'en', 'The launch folder is not a folder'],
    ['folder picker failed: no folder chooser found; install zenity or kdialog', 'en', 'No folder chooser is available'],
    ['refusing to delete /home/ann: not a profile folder', 'en', "Refused: this is not the profile's own data folder"],
    ['update download failed: HTTP 404', 'en', 'Downloading the update failed'],
    ['update signature was made by another key', 'en', 'The update signature does not verify'],
    ['io error: No space left on device (os error 28)', 'en', 'Reading or writing a file failed'],
  ])('%s (%s)', (core, lang, text) => {
    expect(localizeError(core, lang)).toEqual({ text, detail: core });
  });

  it('keeps a text it does not know as it is, with no second line', () => {
    expect(localizeError('something new', 'ja')).toEqual({ text: 'something new', detail: null });
    // The fixed part must start the text: a message that only mentions it is not that error.
    expect(localizeError('while saving: io error: x', 'en').detail).toBeNull();
  });

  it('tells the two errors the page acts on', () => {
    expect(isUpdatesNotOffered('updates are not offered: this program has no updater')).toBe(true);
    expect(isUpdatesNotOffered('update download failed: updates are not offered')).toBe(false);
    expect(isNoFolderChooser('folder picker failed: no folder chooser found; install zenity or kdialog')).toBe(true);
    expect(isNoFolderChooser('folder picker failed: no graphical display (DISPLAY and WAYLAND_DISPLAY are unset)')).toBe(true);
    expect(isNoFolderChooser('folder picker failed: zenity crashed')).toBe(false);
  });
});
