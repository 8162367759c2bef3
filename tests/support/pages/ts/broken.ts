// This file does not parse: the third line has no name.
const ok: number = 1;
const = 2;
