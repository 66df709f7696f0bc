import { Cart } from "../src/cart";

test("total includes tax", () => {
  const cart = new Cart();
  cart.addItem(10);
  expect(cart.total()).toBe(12);
});
