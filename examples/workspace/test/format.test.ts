import { formatPrice } from "../src/format";

test("drops empty decimals", () => {
  expect(formatPrice(3)).toBe("3 EUR");
});
