import logo from '../assets/logo.png';

/** The product logo, `size` by `size` pixels. */
export default function Logo({ size = 128 }: { size?: number }) {
  return <img src={logo} width={size} height={size} alt="" draggable={false} data-testid="logo" />;
}
