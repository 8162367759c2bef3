// Open this file by its address: the browser shows its source and runs it.
const greeting: string = 'Hello from TypeScript';
const line = document.createElement('p');
line.id = 'ran';
line.textContent = greeting;
document.body.append(line);
