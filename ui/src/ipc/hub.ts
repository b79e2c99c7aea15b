// Hands each event the back end pushes to the listeners of its name.

export type Listener = (payload: unknown) => void
export type Unlisten = () => void

export class EventHub {
  private readonly listeners = new Map<string, Set<Listener>>()

  on(event: string, listener: Listener): Unlisten {
    let set = this.listeners.get(event)
    if (!set) {
      set = new Set()
      this.listeners.set(event, set)
    }
    set.add(listener)
    return () => {
      set.delete(listener)
    }
  }

  emit(event: string, payload: unknown): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) {
      try {
        listener(payload)
      } catch (error) {
        // One broken listener must not keep the event from the others.
        console.error('Event listener failed:', event, error)
      }
    }
  }
}
