// The desktop program's update control; filled in with the update flow.
export function UpdateControl() {
  return null;
}
