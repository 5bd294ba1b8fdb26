import { Button, type ButtonProps } from 'antd';
import { useEffect, useRef, useState } from 'react';

export interface AsyncButtonProps extends Omit<ButtonProps, 'onClick' | 'loading'> {
  onClick: () => Promise<unknown>;
}

/** A button that shows itself busy while its handler runs; a failed handler just ends the busy state. */
export default function AsyncButton({ onClick, ...rest }: AsyncButtonProps) {
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const run = async () => {
    setBusy(true);
    try {
      await onClick();
    } catch {
      // The handler reports its own failures.
    } finally {
      if (mounted.current) setBusy(false);
    }
  };
  return <Button {...rest} loading={busy} onClick={() => void run()} />;
}
