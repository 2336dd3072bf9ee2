// How a sign-in code is grouped for reading.

export function codeGroups(shown: string): string[] {
  const code = shown.trim();
  const pieces = code.split(/[\s\-–·]+/).filter(Boolean);
  if (pieces.length > 1) return pieces;
  if (code.length === 6 || code.length === 8) return [code.slice(0, code.length / 2), code.slice(code.length / 2)];
  return [code];
}

export const COPY_CONFIRM_MS = 2000;
