// A module that imports TypeScript; the type-only import leaves nothing behind
// (there is no types.ts to fetch).
import { label } from './label.ts';
import type { Label } from './types.ts';

const text: Label = label;
line(text);
