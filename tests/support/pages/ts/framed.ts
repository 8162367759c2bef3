// Runs only when transformed.
const name: string = 'framed';
(window as any).ran.push(name);
