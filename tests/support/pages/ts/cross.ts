// Runs only when transformed.
const name: string = 'cross';
(window as any).ran.push(name);
