// Drives the shell through the page contract and records every finding as a game folder
// ("save_data/<name>"), which the test script checks from outside.
const pending = new Map();
const listeners = [];
let nextId = 1;

window.__quillfen = {
  resolve(id, ok, value) {
    const call = pending.get(id);
    pending.delete(id);
    if (call) (ok ? call.resolve : call.reject)(value);
  },
  emit(event, payload) {
    for (const listener of listeners) listener(event, payload);
  },
};

function invoke(name, args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.quillfen.postMessage(JSON.stringify({ id, name, args }));
  });
}

function note(text) {
  const item = document.createElement('li');
  item.textContent = text;
  document.getElementById('steps').append(item);
}

async function record(name) {
  note(name);
  await invoke('add_game', { game: { name, save_paths: [], game_path: null } });
}

const missing = '/nonexistent/quillfen "probe"';

// A configuration file that can be used is handed to the page before its script runs, once: a
// page loaded again later must ask. The test wrote the file with the game below before the start.
async function reloadedForStartAnswers() {
  const given = window.__quillfenStart;
  if (sessionStorage.getItem('reloaded') !== null) {
    if (given === undefined) await record('reload-asks-ok');
    return false;
  }
  if (!given?.config?.games?.some((game) => game.name === 'written before start')) return false;
  await record('answers-ok');
  sessionStorage.setItem('reloaded', 'yes');
  // Long after the first load has finished.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  location.reload();
  return true;
}

async function run() {
  await invoke('local_config_check', {});
  if (await reloadedForStartAnswers()) return;
  await record('started');

  // A route change within the page (hash routing) keeps the calls working; an unknown name fails
  // with the dispatcher's text.
  location.hash = '#/elsewhere';
  await new Promise((resolve) => setTimeout(resolve, 200));
  try {
    await invoke('Local_config_check', {});
  } catch (error) {
    if (error === 'command Local_config_check not found') await record('unknown-ok');
  }

  // A backup of missing saves sends a Notification event, then fails.
  listeners.push(async (event, payload) => {
    if (event === 'Notification' && payload.level === 'error' && payload.title === '文件不存在' &&
        payload.msg.includes('\\"probe\\"')) {
      await record('event-ok');
    }
  });
  const game = { name: 'probe', save_paths: [{ unit_type: 'File', path: missing }], game_path: null };
  await invoke('add_game', { game });
  try {
    await invoke('backup_save', { game, describe: '' });
  } catch (error) {
    if (error.startsWith('Backup file error: NotExists(')) await record('backup-failed-ok');
  }

  // Navigation elsewhere and new windows are refused: the page stays and goes on.
  window.open('https://example.com/', '_blank');
  location.href = 'https://example.com/elsewhere';
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await record('stayed-ok');

  // The pickers: the test chooses a file in the first and cancels the second.
  await record('picking');
  try {
    const path = await invoke('choose_save_file', {});
    await record('picked-' + path.split('/').pop());
  } catch (error) {
    await record('pick-failed');
  }
  try {
    await invoke('choose_save_dir', {});
    await record('cancel-answered-a-path');
  } catch (error) {
    if (error === 'Failed to open dialog.') await record('cancel-ok');
  }

  // The page copies a save location's path with the asynchronous clipboard, which WebKit offers
  // only to secure contexts: our scheme must count as one. The test reads the text back from the
  // X clipboard; the non-ASCII part and the space catch a wrong encoding or a cut.
  if (!window.isSecureContext) {
    note('copy: not a secure context');
    return;
  }
  try {
    await navigator.clipboard.writeText('/存档/slot 1.sav');
    await record('copied-ok');
  } catch (error) {
    note('copy refused: ' + error);
  }
}

run().catch((error) => note('failed: ' + error));
