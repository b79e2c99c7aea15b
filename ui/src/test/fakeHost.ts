// Stand-ins for what the bridge transport takes from the window: fetch and session storage.

export type Recorded = { url: string; init: RequestInit }

// A fetch that records its requests and answers each with the next prepared response; once they
// run out it never answers.
export function recordingFetch(answers: (() => Response | Promise<Response>)[]) {
  const requests: Recorded[] = []
  const fetch = (async (url: string, init: RequestInit = {}) => {
    requests.push({ url, init })
    const next = answers.shift()
    if (!next) return new Promise<Response>(() => {})
    return next()
  }) as unknown as typeof globalThis.fetch
  return { fetch, requests }
}

export function memoryStorage() {
  const map = new Map<string, string>()
  return {
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
  }
}

export function header(request: Recorded, name: string): string | undefined {
  return (request.init.headers as Record<string, string>)[name]
}
