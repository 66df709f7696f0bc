// Formats amounts for display; the regex keeps two decimals.
export function formatPrice(value: number): string {
  const text = `${value.toFixed(2)}`;
  return text.replace(/\.00$/, "") + " EUR";
}
