// Runs only when transformed.
const name: string = 'next';
(window as any).ran.push(name);
