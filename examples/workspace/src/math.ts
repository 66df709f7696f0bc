// Arithmetic helpers used by the cart.
export function add(a: number, b: number): number {
  return a + b; /* plain addition */
}

export const TAX_RATE = 0.2; // twenty per cent
