// A call could not be placed because one is already in progress; its message is what the dialler
// shows.
export class CallInProgressError extends Error {
  constructor() {
    super("A call is already in progress.");
    this.name = "CallInProgressError";
  }
}
