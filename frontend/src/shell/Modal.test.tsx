import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { Modal } from './Modal';

function Page() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Clear history…</button>
      <button>Elsewhere</button>
      {open && (
        <Modal title="Clear upload history?" onClose={() => setOpen(false)} footer={<><button>Cancel</button><button>Clear history</button></>}>
          <p>This removes all history entries.</p>
        </Modal>
      )}
    </>
  );
}

describe('modal dialog', () => {
  it('moves the focus in, keeps Tab and Shift+Tab inside, and gives it back on Escape', async () => {
    const user = userEvent.setup();
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Clear history…' });
    await user.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Clear upload history?' });
    const close = screen.getByRole('button', { name: 'Close' });
    const last = screen.getByRole('button', { name: 'Clear history' });
    expect(document.activeElement).toBe(close);
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    await user.tab();
    expect(document.activeElement).toBe(last);
    await user.tab();
    expect(document.activeElement).toBe(close);
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(last);
    expect(dialog.contains(document.activeElement)).toBe(true);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('closes on a click on the backdrop but not inside', async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole('button', { name: 'Clear history…' }));
    await user.click(screen.getByText('This removes all history entries.'));
    expect(screen.queryByRole('dialog')).toBeTruthy();
    await user.click(screen.getByRole('dialog').parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
