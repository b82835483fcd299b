// How long a test waits for something the page or the service does before
// it gives up: a guard against a hang only, never what a test checks, so
// it leaves room for a machine whose every core is busy.
export const PATIENCE = 120000;
