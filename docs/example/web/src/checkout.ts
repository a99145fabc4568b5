import { formatPrice } from "./pricing";
import { CartView } from "./cart";

export const receiptLine = (label: string, cents: number) => {
  return label + " " + formatPrice(cents);
};

export function checkout(totalCents: number) {
  const view = new CartView(totalCents);
  return [view.render(), receiptLine("Paid", totalCents)].join("\n");
}
