// The detail dialog's two rules that need no page: where the per-user footnote applies, and which
// next step a row offers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { detailAction, inPerUserFolder } from '../../../web/plugin-detail.js';

test('the per-user folder, as Windows writes it and inside a Wine prefix, in any letter case', () => {
  const cases = [
    ['C:\\Users\\u\\AppData\\Local\\Programs\\Common\\VST3\\KAVLUN.vst3', true],
    ['c:\\users\\u\\appdata\\local\\PROGRAMS\\COMMON\\vst3\\KAVLUN.vst3', true],
    ['/home/u/.wine/drive_c/users/u/AppData/Local/Programs/Common/VST3/KAVLUN.vst3', true],
    ['/home/u/.wine/drive_c/users/u/AppData/Local/programs/common/Vst3/KAVLUN.vst3', true],
    ['C:\\Program Files\\Common Files\\VST3\\KAVLUN.vst3', false],
    ['/home/u/.wine/drive_c/Program Files/Common Files/VST3/KAVLUN.vst3', false],
    // The folder itself, without a copy inside it, and a look-alike name.
    ['/home/u/.wine/drive_c/users/u/AppData/Local/Programs/Common/VST3', false],
    ['/home/u/MyPrograms/Common/VST3/KAVLUN.vst3', false],
    ['/home/u/Programs/Common/VST3x/KAVLUN.vst3', false],
  ];
  for (const [path, expected] of cases) assert.equal(inPerUserFolder(path), expected, path);
});

test('the next step of a row', () => {
  const cases = [
    [{ installed: true, update: '1.1.0' }, { label: 'Update', mode: 'install', className: 'b update' }],
    [{ installed: true }, { label: 'Repair', mode: 'repair', className: 'b ghost' }],
    [{ installed: false }, { label: 'Install', mode: 'install', className: 'b primary' }],
    [{ installed: false, install_warning: 'Check folders' }, null],
    [{ installed: false, phase: 'beta', available: false }, null],
    [{ installed: true, phase: 'beta', available: false }, null],
    [{ installed: false, phase: 'beta', available: true }, { label: 'Install', mode: 'install', className: 'b primary' }],
    [{ installed: false, phase: 'beta' }, { label: 'Install', mode: 'install', className: 'b primary' }],
  ];
  for (const [row, expected] of cases) assert.deepEqual(detailAction(row), expected, JSON.stringify(row));
});
