// Addresses the page opens with the system's default handler (command `open_url`).
export const links = {
  github: 'https://github.com/quillfen/quillfen',
  gitee: 'https://gitee.com/quillfen/quillfen',
  website: 'https://quillfen.app',
  help: 'https://docs.quillfen.app',
  cloudTutorial: 'https://docs.quillfen.app/docs/extras/cloud',
}
