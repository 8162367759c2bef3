// Runs only when transformed.
const name: string = 'private';
(window as any).ran.push(name);
