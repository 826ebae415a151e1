// A random id for this start of the application: the app-presence instance the back-end sees.
export const APP_INSTANCE_ID: string = crypto.randomUUID();
