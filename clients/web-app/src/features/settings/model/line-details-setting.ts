// Whether Settings › Phone numbers shows the line's connection details open, as the person left it.
export const LINE_DETAILS_OPEN_KEY = "velmara.settings.connectionDetailsOpen";
