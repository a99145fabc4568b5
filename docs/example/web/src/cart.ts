import { formatPrice } from "./pricing";

export class CartView {
  constructor(private readonly totalCents: number) {}

  render() {
    return "Total: " + formatPrice(this.totalCents);
  }
}
