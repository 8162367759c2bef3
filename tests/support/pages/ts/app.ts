// Loaded by <script src>, transformed by the browser on its way in.
interface Greeting {
  text: string;
}
const greeting: Greeting = { text: 'app.ts' };
line(greeting.text);
