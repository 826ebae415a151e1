import { Component, type ReactNode } from "react";

interface AddressBoundaryProps {
  children: ReactNode;
  // A new address draws the children again.
  resetKey: string;
  // Drawn instead of the children after a fault; `retry` draws them again at the same address.
  fallback: (retry: () => void) => ReactNode;
  onError?: (error: unknown) => void;
}

interface AddressBoundaryState {
  // "" until the address of the fault is known, then that address.
  failedAt: string | null;
}

// Catches a fault in what it holds and shows the fallback until the address changes.
export class AddressBoundary extends Component<AddressBoundaryProps, AddressBoundaryState> {
  state: AddressBoundaryState = { failedAt: null };

  static getDerivedStateFromError(): Partial<AddressBoundaryState> {
    return { failedAt: "" };
  }

  static getDerivedStateFromProps(props: AddressBoundaryProps, state: AddressBoundaryState): Partial<AddressBoundaryState> | null {
    if (state.failedAt === "") return { failedAt: props.resetKey };
    if (state.failedAt !== null && state.failedAt !== props.resetKey) return { failedAt: null };
    return null;
  }

  componentDidCatch(error: unknown): void {
    this.props.onError?.(error);
  }

  render() {
    return this.state.failedAt === null ? this.props.children : this.props.fallback(() => this.setState({ failedAt: null }));
  }
}
