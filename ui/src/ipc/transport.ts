// What the page asks of a way to the back end. Two ways exist: the desktop app's web view
// (webView.ts) and the loopback bridge for an ordinary browser (bridge.ts); choice.ts picks one.

export type Args = Record<string, unknown>

export interface Transport {
  readonly kind: 'webview' | 'bridge'
  // Completes with the command's JSON result, or fails with its failure value (a text).
  invoke(name: string, args: Args): Promise<unknown>
  // Makes sure that events reach the hub; called when the first listener is added.
  startEvents(): void
}
