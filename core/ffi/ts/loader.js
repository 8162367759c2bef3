// Inline TypeScript loader (filled in below).
