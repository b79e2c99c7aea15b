// One button over the whole window that makes the configuration's first game the quick actions'
// game, as the game's view of the application does; the tray test clicks it like a user.
const pending = new Map();
let nextId = 1;

window.__quillfen = {
  resolve(id, ok, value) {
    const call = pending.get(id);
    pending.delete(id);
    if (call) (ok ? call.resolve : call.reject)(value);
  },
  emit() {},
};

function invoke(name, args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.quillfen.postMessage(JSON.stringify({ id, name, args }));
  });
}

const button = document.getElementById('choose');
button.addEventListener('click', async () => {
  try {
    const config = await invoke('get_local_config', {});
    await invoke('set_quick_backup_game', { game: config.games[0] });
  } catch (error) {
    button.textContent = 'failed: ' + error;
  }
});
