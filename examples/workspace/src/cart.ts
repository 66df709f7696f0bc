import { add, TAX_RATE } from "./math";

/** A shopping cart that sums its line items. */
export class Cart {
  private items: number[] = [];

  addItem(price: number): void {
    this.items.push(price);
  }

  total(): number {
    const net = this.items.reduce(add, 0);
    return net * (1 + TAX_RATE); // gross, with tax
  }
}
