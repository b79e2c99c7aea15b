// Every address the page opens. The project owns no web site, so each one is a page of the
// documentation shipped with the program (ui/public/docs), relative to the page and opened in
// the window itself: the desktop web view stays on the program's own pages, and the bridge and
// the dev server serve the same files. An outside address belongs here only if the project
// controls it; nowhere else in the page may name one.
export const links = {
  help: 'docs/index.html',
  cloudTutorial: 'docs/extras/cloud/index.html',
  // The licence and where the source comes from ("开源地址" of the About text).
  licence: 'docs/licence.html',
}
