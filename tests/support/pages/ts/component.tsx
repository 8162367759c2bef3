// Runs only when transformed.
const name: string = 'component';
(window as any).ran.push(name);
