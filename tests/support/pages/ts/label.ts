export const label: string = 'main.mts';
