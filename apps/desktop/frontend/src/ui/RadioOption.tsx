// One of a set of radio choices, its hint under its name; the chosen one
// stands out (.option in app.css).
export function RadioOption<T extends string>(props: { name: string; value: T; chosen: T; label: string; hint: string; onChoose(value: NoInfer<T>): void }) {
  const chosen = props.chosen === props.value;
  return (
    <label className={"option" + (chosen ? " chosen" : "")}>
      <input type="radio" name={props.name} value={props.value} checked={chosen} onChange={() => props.onChoose(props.value)} />
      <span>
        <strong>{props.label}</strong>
        <small>{props.hint}</small>
      </span>
    </label>
  );
}
